// exop_values.h - the values of the extended operations the command-line
// client sends itself: the Password Modify request and the generated
// password of its response (RFC 3062). Plain functions over the BER
// encoder of the library; no state, no locks.
#ifndef VELORN_TOOLS_EXOP_VALUES_H
#define VELORN_TOOLS_EXOP_VALUES_H

#include <string>

#include "lber.h"

namespace velorn_cli {

// PasswdModifyRequestValue with userIdentity dn (none when empty) and no
// new password, so that the server generates one. nullptr without memory;
// release with ber_bvfree.
struct berval *passwd_request(const std::string &dn);

// genPasswd of a PasswdModifyResponseValue: true with *out set when the
// value holds one; false for anything else (no value, another shape,
// trailing or cut octets). The decoder's copies are wiped.
bool generated_password(const std::string &value, std::string *out);

} // namespace velorn_cli

#endif
