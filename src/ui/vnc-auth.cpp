// VNC security steps after the security-type choice: VNC authentication (DES challenge and
// response), VeNCrypt 0.2 with its TLS sub-types over GnuTLS, client certificate validation with
// the certificate-name access list, and the x509 credential directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gnutls/x509.h>
#include <initializer_list>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "ui/acl.h"
#include "ui/des.h"
#include "ui/vnc-int.h"

namespace {

bool tls_initialised;

// Fills the buffer from the kernel's strong random source.
bool vnc_random_bytes(uint8_t *buf, size_t len)
{
    // getrandom may deliver fewer bytes than asked for, so the loop moves on by what came. An
    // interrupted call is repeated; another error returns false with the buffer perhaps partly
    // filled.
    while (len) {
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buf += n;
        len -= size_t(n);
    }
    return true;
}

// Bit i moves to bit 7 - i: 'a', which is 0x61 or 01100001, becomes 10000110, 0x86.
uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r = uint8_t(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// Handles the 16 reply bytes that vnc_start_auth_vnc asked for: computes the response expected for
// the challenge kept in vs and compares the two. A null or empty password refuses the client
// instead of letting an all-zero key match. Success writes a zero result word and goes on to
// client initialisation.
int vnc_auth_vnc_response(VncState *vs, uint8_t *data, size_t)
{
    const char *password = vs->vd->password;
    if (!password || !password[0]) {
        vnc_auth_failed(vs);
        return 0;
    }
    uint8_t expected[16];
    vnc_auth_vnc_expected_response(password, vs->challenge, expected);
    // The differences are ORed together over all 16 bytes instead of stopping at the first, so the
    // time taken does not tell how many leading bytes were right.
    uint8_t diff = 0;
    for (int i = 0; i < 16; i++)
        diff |= uint8_t(expected[i] ^ data[i]);
    explicit_bzero(expected, sizeof(expected));
    if (diff) {
        vnc_auth_failed(vs);
        return 0;
    }
    vnc_write_u32(vs, 0);
    vnc_flush(vs);
    vnc_start_client_init(vs);
    return 0;
}

// Returns 0 to accept the client's certificates, -1 otherwise: GnuTLS verifies the chain first,
// then the dates of each certificate are checked, then the name on the first. A client that sent
// no certificate fails in the first call, which matters because vnc_tls_client_setup requests one
// without requiring it.
int vnc_tls_validate_certificate(VncState *vs)
{
    unsigned status;
    if (gnutls_certificate_verify_peers2(vs->tls.session, &status) < 0 || status)
        return -1;
    time_t now = time(nullptr);
    if (now == time_t(-1))
        return -1;
    if (gnutls_certificate_type_get(vs->tls.session) != GNUTLS_CRT_X509)
        return -1;
    unsigned nCerts = 0;
    const gnutls_datum_t *certs = gnutls_certificate_get_peers(vs->tls.session, &nCerts);
    if (!certs || !nCerts)
        return -1;
    for (unsigned i = 0; i < nCerts; i++) {
        gnutls_x509_crt_t cert;
        if (gnutls_x509_crt_init(&cert) < 0)
            return -1;
        int ok = gnutls_x509_crt_import(cert, &certs[i], GNUTLS_X509_FMT_DER) >= 0 &&
                 gnutls_x509_crt_get_expiration_time(cert) >= now &&
                 gnutls_x509_crt_get_activation_time(cert) <= now;
        // The first certificate is the peer's own, so its name is the one recorded and looked up.
        // Without an access list the name is recorded but not checked.
        if (ok && i == 0) {
            size_t size = 1024;
            char *dname = static_cast<char *>(mem_alloc(size));
            int ret = gnutls_x509_crt_get_dn(cert, dname, &size);
            // On a short buffer GnuTLS stores the needed size in size, so one retry is enough.
            if (ret == GNUTLS_E_SHORT_MEMORY_BUFFER) {
                dname = static_cast<char *>(mem_realloc(dname, size));
                ret = gnutls_x509_crt_get_dn(cert, dname, &size);
            }
            if (ret < 0) {
                mem_free(dname);
                ok = 0;
            } else {
                // Ownership passes to vs->tls before the access list is asked, so a refused name
                // is left for vnc_tls_client_cleanup to free.
                mem_free(vs->tls.dname);
                vs->tls.dname = dname;
                VncServer *vd = vs->vd;
                if (vd->x509verify && vd->acl && !acl_party_is_allowed(vd->acl, dname))
                    ok = 0;
            }
        }
        gnutls_x509_crt_deinit(cert);
        if (!ok)
            return -1;
    }
    return 0;
}

int vnc_vencrypt_handshake(VncState *vs);

void vnc_handshake_io(void *opaque) { vnc_vencrypt_handshake(static_cast<VncState *>(opaque)); }

// Takes the handshake as far as the socket allows. When GnuTLS would block, the socket's handler
// is set to come back here through vnc_handshake_io. Once it completes, the certificate is checked
// where asked, the connection switches to TLS and authentication goes on.
int vnc_vencrypt_handshake(VncState *vs)
{
    int ret = gnutls_handshake(vs->tls.session);
    if (ret < 0) {
        if (!gnutls_error_is_fatal(ret)) {
            // Direction 0 means GnuTLS stopped while reading, 1 while writing. Waiting for the
            // wrong one could stall the handshake, or wake the loop over and over, since a socket
            // is writable most of the time.
            if (gnutls_record_get_direction(vs->tls.session) == 0)
                fd_handler_set(vs->csock, vnc_handshake_io, nullptr, vs);
            else
                fd_handler_set(vs->csock, nullptr, vnc_handshake_io, vs);
            return 0;
        }
        vnc_client_error(vs);
        return -1;
    }
    if (vs->vd->x509verify && vnc_tls_validate_certificate(vs) < 0) {
        vnc_client_error(vs);
        return -1;
    }
    // From here on vnc_client_io_read and vnc_client_io_write use TLS records. This has to be set
    // before the code below writes, or its output would go out unencrypted.
    vs->tls.wiremode = 1;
    fd_handler_set(vs->csock, vnc_client_read, vnc_client_write, vs);
    switch (vs->vd->subauth) {
    // These sub-types still owe the password step, now inside TLS; vnc_auth_vnc_response sends
    // their result word.
    case VNC_AUTH_VENCRYPT_TLSVNC:
    case VNC_AUTH_VENCRYPT_X509VNC: vnc_start_auth_vnc(vs); break;
    default:
        vnc_write_u32(vs, 0);
        vnc_flush(vs);
        vnc_start_client_init(vs);
        break;
    }
    return 0;
}

// GnuTLS calls this to write and reads errno after -1, so EAGAIN reaches the handshake as a
// non-fatal error. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by
// default ends the process.
ssize_t vnc_tls_push(gnutls_transport_ptr_t transport, const void *data, size_t len)
{
    auto *vs = static_cast<VncState *>(transport);
    for (;;) {
        ssize_t ret = send(vs->csock, data, len, MSG_NOSIGNAL);
        if (ret < 0 && errno == EINTR)
            continue;
        return ret;
    }
}

ssize_t vnc_tls_pull(gnutls_transport_ptr_t transport, void *data, size_t len)
{
    auto *vs = static_cast<VncState *>(transport);
    for (;;) {
        ssize_t ret = recv(vs->csock, data, len, 0);
        if (ret < 0 && errno == EINTR)
            continue;
        return ret;
    }
}

// Prepares the session and its credentials; the handshake is left to vnc_vencrypt_handshake. Each
// step runs while ok still holds, so the first failure skips the rest, and the partly built state
// is released before the client is dropped with -1. An existing session is kept as it is.
int vnc_tls_client_setup(VncState *vs, int need_x509)
{
    if (!tls_initialised)
        tls_initialised = gnutls_global_init() >= 0;
    if (vs->tls.session)
        return 0;
    VncServer *vd = vs->vd;
    VncTlsState &tls = vs->tls;
    // The library's default protocols and key exchanges; anonymous (EC)DH for the sub-types
    // without certificates. The library's known Diffie-Hellman groups stand in for parameters
    // generated on the main loop.
    const char *priority = need_x509 ? "NORMAL" : "NORMAL:+ANON-ECDH:+ANON-DH";
    bool ok = gnutls_init(&tls.session, GNUTLS_SERVER) >= 0;
    ok = ok && gnutls_set_default_priority(tls.session) >= 0 &&
         gnutls_priority_set_direct(tls.session, priority, nullptr) >= 0;
    if (ok && need_x509) {
        ok = vd->x509cacert && vd->x509cert && vd->x509key &&
             gnutls_certificate_allocate_credentials(&tls.x509_cred) >= 0;
        ok = ok && gnutls_certificate_set_x509_trust_file(tls.x509_cred, vd->x509cacert, GNUTLS_X509_FMT_PEM) >= 0;
        ok = ok && gnutls_certificate_set_x509_key_file(tls.x509_cred, vd->x509cert, vd->x509key,
                                                        GNUTLS_X509_FMT_PEM) >= 0;
        ok = ok && (!vd->x509cacrl ||
                    gnutls_certificate_set_x509_crl_file(tls.x509_cred, vd->x509cacrl, GNUTLS_X509_FMT_PEM) >= 0);
        ok = ok && gnutls_certificate_set_known_dh_params(tls.x509_cred, GNUTLS_SEC_PARAM_MEDIUM) >= 0;
        ok = ok && gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.x509_cred) >= 0;
        if (ok && vd->x509verify)
            gnutls_certificate_server_set_request(tls.session, GNUTLS_CERT_REQUEST);
    } else if (ok) {
        ok = gnutls_anon_allocate_server_credentials(&tls.anon_cred) >= 0 &&
             gnutls_anon_set_server_known_dh_params(tls.anon_cred, GNUTLS_SEC_PARAM_MEDIUM) >= 0 &&
             gnutls_credentials_set(tls.session, GNUTLS_CRD_ANON, tls.anon_cred) >= 0;
    }
    if (!ok) {
        vnc_tls_client_cleanup(vs);
        vnc_client_error(vs);
        return -1;
    }
    gnutls_transport_set_ptr(tls.session, vs);
    gnutls_transport_set_push_function(tls.session, vnc_tls_push);
    gnutls_transport_set_pull_function(tls.session, vnc_tls_pull);
    return 0;
}

// The server offers a single sub-type, so another choice is answered with 0 and ends the
// connection. The accepting 1 belongs before the handshake, while the connection is still
// unencrypted.
int vnc_vencrypt_subtype(VncState *vs, uint8_t *data, size_t)
{
    int32_t subtype = vnc_read_s32(data, 0);
    if (subtype != vs->vd->subauth) {
        vnc_write_u8(vs, 0);
        vnc_flush(vs);
        vnc_client_error(vs);
        return 0;
    }
    vnc_write_u8(vs, 1);
    vnc_flush(vs);
    int x509 = subtype >= VNC_AUTH_VENCRYPT_X509NONE && subtype <= VNC_AUTH_VENCRYPT_X509PLAIN + 1;
    if (vnc_tls_client_setup(vs, x509) < 0)
        return 0;
    // What follows is TLS records, read by the handshake, not by the message framing.
    vnc_read_when(vs, nullptr, 0);
    vnc_vencrypt_handshake(vs);
    return 0;
}

// Here 0 accepts and 1 refuses, the reverse of the sub-type answer. After an accepted 0.2 comes
// the list of sub-types: a count of 1 and the configured one in four bytes.
int vnc_vencrypt_version(VncState *vs, uint8_t *data, size_t)
{
    if (data[0] != 0 || data[1] != 2) {
        vnc_write_u8(vs, 1);
        vnc_flush(vs);
        vnc_client_error(vs);
        return 0;
    }
    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 1);
    vnc_write_u32(vs, uint32_t(vs->vd->subauth));
    vnc_flush(vs);
    vnc_read_when(vs, vnc_vencrypt_subtype, 4);
    return 0;
}

// Sets one credential path: directory/file, which must exist unless a missing file is allowed.
int vnc_tls_set_x509_credential(const char *certdir, const char *filename, char **cred, bool ignore_missing)
{
    mem_free(*cred);
    size_t len = strlen(certdir) + strlen(filename) + 2;
    *cred = static_cast<char *>(mem_alloc(len));
    snprintf(*cred, len, "%s/%s", certdir, filename);
    struct stat sb;
    if (stat(*cred, &sb) < 0) {
        mem_free(*cred);
        *cred = nullptr;
        return ignore_missing && errno == ENOENT ? 0 : -1;
    }
    return 0;
}

} // namespace

void vnc_auth_vnc_expected_response(const char *password, const uint8_t challenge[16], uint8_t response[16])
{
    // Only the first 8 characters count, padded with zero bytes; each key byte is taken
    // least significant bit first.
    uint8_t key[8] = {};
    for (int i = 0; i < 8 && password[i]; i++)
        key[i] = reverse_bits(uint8_t(password[i]));
    // The challenge is encrypted as two separate 8-byte blocks under one key. The key sits in
    // state shared by all users of the DES code, as no context is passed.
    des_set_key(key, DES_ENCRYPT);
    des_encrypt_block(challenge, response);
    des_encrypt_block(challenge + 8, response + 8);
    explicit_bzero(key, sizeof(key));
    // Zeros replace the schedule derived from the password, so whoever encrypts next must call
    // des_set_key first.
    uint32_t wiped[32] = {};
    des_use_key_schedule(wiped);
}

void vnc_start_auth_vnc(VncState *vs)
{
    // The client is dropped when no random bytes are to be had, since a predictable challenge
    // would allow an old response to be replayed.
    if (!vnc_random_bytes(vs->challenge, sizeof(vs->challenge))) {
        vnc_client_error(vs);
        return;
    }
    vnc_write(vs, vs->challenge, sizeof(vs->challenge));
    vnc_flush(vs);
    vnc_read_when(vs, vnc_auth_vnc_response, sizeof(vs->challenge));
}

void vnc_start_auth_vencrypt(VncState *vs)
{
    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 2);
    vnc_read_when(vs, vnc_vencrypt_version, 2);
    vnc_flush(vs);
}

// All or nothing: a failure clears all four paths, so old and new files are not mixed. The
// revocation list alone may be missing; its path then stays null and vnc_tls_client_setup skips
// it.
int vnc_tls_set_x509_creds_dir(VncServer *vd, const char *certdir)
{
    if (vnc_tls_set_x509_credential(certdir, "ca-cert.pem", &vd->x509cacert, false) < 0 ||
        vnc_tls_set_x509_credential(certdir, "ca-crl.pem", &vd->x509cacrl, true) < 0 ||
        vnc_tls_set_x509_credential(certdir, "server-cert.pem", &vd->x509cert, false) < 0 ||
        vnc_tls_set_x509_credential(certdir, "server-key.pem", &vd->x509key, false) < 0) {
        for (char **p : {&vd->x509cacert, &vd->x509cacrl, &vd->x509cert, &vd->x509key}) {
            mem_free(*p);
            *p = nullptr;
        }
        return -1;
    }
    return 0;
}

// The session goes before the credentials because it refers to them by pointer. Pointers are
// cleared once freed, so a second call finds nothing left to release.
void vnc_tls_client_cleanup(VncState *vs)
{
    VncTlsState &tls = vs->tls;
    if (tls.session) {
        gnutls_deinit(tls.session);
        tls.session = nullptr;
    }
    if (tls.x509_cred) {
        gnutls_certificate_free_credentials(tls.x509_cred);
        tls.x509_cred = nullptr;
    }
    if (tls.anon_cred) {
        gnutls_anon_free_server_credentials(tls.anon_cred);
        tls.anon_cred = nullptr;
    }
    tls.wiremode = 0;
    mem_free(tls.dname);
    tls.dname = nullptr;
}

// Keeps the contract of send() on both transports: GnuTLS's own error codes become -1 with errno
// set to EAGAIN for a retry and EIO otherwise. The session alone does not select TLS, because it
// already exists during the handshake.
long vnc_client_io_write(VncState *vs, const uint8_t *data, size_t len)
{
    if (vs->tls.session && vs->tls.wiremode) {
        ssize_t ret = gnutls_record_send(vs->tls.session, data, len);
        if (ret < 0) {
            errno = ret == GNUTLS_E_AGAIN ? EAGAIN : EIO;
            return -1;
        }
        return long(ret);
    }
    return long(send(vs->csock, data, len, MSG_NOSIGNAL));
}

long vnc_client_io_read(VncState *vs, uint8_t *data, size_t len)
{
    if (vs->tls.session && vs->tls.wiremode) {
        ssize_t ret = gnutls_record_recv(vs->tls.session, data, len);
        if (ret < 0) {
            errno = ret == GNUTLS_E_AGAIN ? EAGAIN : EIO;
            return -1;
        }
        return long(ret);
    }
    return long(recv(vs->csock, data, len, 0));
}

// GnuTLS may hold decrypted bytes already taken off the socket. Waiting on the descriptor does not
// reveal them, so a reader has to ask here before it waits again.
int vnc_client_io_pending(VncState *vs)
{
    return vs->tls.session && vs->tls.wiremode && gnutls_record_check_pending(vs->tls.session) > 0;
}
