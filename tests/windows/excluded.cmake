# What the Windows build of the tests leaves out, each with its reason.
# windows_tests.cmake prints this list at configure time. Everything not
# named here is built for Windows and run under Wine.

# The security kit runs over OpenSSL on Linux; the Windows kit (over
# Schannel) comes later, and until then SSL calls answer as when no kit can
# be loaded.
set(_why_kit "the security kit and its TLS peers (OpenSSL, SoftHSM2, openssl s_server) are Linux only for now")
foreach(t test_seckit_keydb test_seckit_handshake test_seckit_loader test_seckit_threads test_seckit_trace
          test_tls_kit_calls test_tls_connect test_tls_threads test_tls_scripted test_tls_slapd)
  velorn_windows_skip(${t} "${_why_kit}")
endforeach()

# Plug-ins: the test plug-ins are Linux shared objects that call back into
# the test program, and the SASL plug-in (Cyrus SASL, Kerberos) is not
# built for Windows yet.
foreach(t plugin_tests plugin_threads_test)
  velorn_windows_skip(${t} "the test plug-ins are Linux shared objects (dlopen) calling back into the test binary")
endforeach()
foreach(t test_sasl_slapd test_gssapi_slapd)
  velorn_windows_skip(${t} "the SASL plug-in (Cyrus SASL, MIT Kerberos, a private KDC) is not built for Windows")
endforeach()

# The command-line tool's tests start it as a child process with pipes,
# forkpty and signals, and start servers of their own; the Windows tool is
# checked against the Linux tool's LDIF by tests/windows/tool_ldif.sh.
foreach(t test_cli_slapd test_cli_changes test_cli_utils test_cli_locate_dns test_cli_secure)
  velorn_windows_skip(${t} "runs velorn-ldap as a child process (fork, pipes, forkpty, signals)")
endforeach()

velorn_windows_skip_group("fuzz corpus replays (fuzz_replay_*)"
  "the fuzz targets and their replays build with the Linux compilers (libFuzzer with clang)")

# Tests that drive POSIX facilities of their own beside the library.
velorn_windows_skip(test_slapd_launcher
  "tests the Linux launcher scripts themselves (starts, kills and inspects slapd processes)")
velorn_windows_skip(locate_dns_test
  "runs dnsmasq in a network and mount namespace (unshare) to stand in for the system resolver")
velorn_windows_skip(dns_wire_test
  "checks the decoder against glibc's resolver parser (arpa/nameser.h) as the oracle")
velorn_windows_skip(test_exchange_write_timeout
  "a writer blocked on a full socketpair in a forked child (fork, pipe, socketpair)")
velorn_windows_skip(test_exchange_hostile_threads "caps its own thread stacks and address space with setrlimit")
velorn_windows_skip(locate_test "limits its own resources with setrlimit and uses signals around the resolver")
velorn_windows_skip(test_regex "checks the matcher against the C library's POSIX regcomp/regexec as the oracle")
velorn_windows_skip_cases(registry_test "RegistryFile.*"
  "the settings file stands in for the registry on Linux only, registry_win_test covers the registry")

# Cases whose oracle or set-up is the Linux one.
velorn_windows_skip_cases(lber_tests "FdecodeXlate.PassThroughVersion2AndLegacy"
  "sets an environment variable to the empty string, which Windows cannot hold (it removes the variable)")
velorn_windows_skip_cases(zepstr_test "ZepSnprintf.AgreesWithGlibc:ZepSnprintf.TruncationAtEverySize"
  "compares with the C library's snprintf as the oracle, and the Windows C run-time formats differently")
velorn_windows_skip_cases(test_ldif_read "LdifRead.ReadErrorIsAnError"
  "makes a read fail by reading a write-only stream, which the Windows C run-time answers with end of file, not an error")
velorn_windows_skip_cases(xlate_test "Xlate.NoHomeDirectoryIsALocalError"
  "makes the Linux settings file unreadable to take the home directory away, and the Windows build reads the registry instead")
