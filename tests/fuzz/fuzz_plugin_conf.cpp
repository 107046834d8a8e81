// fuzz_plugin_conf.cpp - arbitrary text as the plug-in configuration file:
// every entry kept comes from one line of the text, its fields hold no
// field separator (the argument text no tab), no field is empty, and the
// list links both ways.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "plugin/plugin.h"

namespace {

bool has_any(const char *s, const char *set) { return s && strpbrk(s, set) != nullptr; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    ldap_conf_entry *list = nullptr;
    if (ldap_conf_parse(text, size, &list) != LDAP_SUCCESS) abort();
    const ldap_conf_entry *prev = nullptr;
    for (const ldap_conf_entry *e = list; e; prev = e, e = e->ce_next) {
        if (e->ce_prev != prev) abort();
        size_t n = strlen(e->ce_line);
        if (n == 0 || n > LDAP_PLUGIN_CONF_LINE_MAX || e->ce_line[0] == '#') abort();
        if (!memmem(text, size, e->ce_line, n) || strchr(e->ce_line, '\n')) abort();
        const char *fields[] = {e->ce_keyword, e->ce_info.pi_type, e->ce_info.pi_name, e->ce_info.pi_library,
                                e->ce_info.pi_init};
        for (size_t i = 0; i < 5; ++i) {
            if (i < 4 && !fields[i]) abort();
            if (fields[i] && (!*fields[i] || has_any(fields[i], " \t\r\n") || !strstr(e->ce_line, fields[i])))
                abort();
        }
        const char *args = e->ce_info.pi_args;
        if (args && (!e->ce_info.pi_init || !*args || has_any(args, "\t\n") || !strstr(e->ce_line, args))) abort();
    }
    ldap_conf_free(list);
    return 0;
}
