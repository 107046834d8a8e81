// ldap_newber.cpp - the elements every request and response is built in,
// carrying the session's UTF-8 pass-through setting and protocol version.
// Reads the two settings without ld_lock: they are plain ints, and a
// request encoded while another thread changes them takes either value.
#include "common/alloc.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"

BerElement *ldap_new_request_ber(LDAP *ld, int receive) noexcept {
    BerElement *ber = receive ? fber_alloc_sized(0) : fber_alloc();
    if (ber) {
        ber->ber_no_xlate = static_cast<ber_int_t *>(ldap_int_malloc(sizeof(ber_int_t)));
        ber->ber_version = static_cast<ber_int_t *>(ldap_int_malloc(sizeof(ber_int_t)));
        if (ber->ber_no_xlate && ber->ber_version) {
            *ber->ber_no_xlate = ld->ld_utf8;
            *ber->ber_version = ld->ld_version;
            return ber;
        }
        fber_free(ber);   // releases whichever integer was attached
    }
    set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return nullptr;
}

extern "C" void ldap_ber_free(BerElement *ber, int) noexcept {
    if (ber) ber_free(ber, 1);
}
