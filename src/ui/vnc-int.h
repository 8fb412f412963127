// The VNC server's records and the operations its files share: connections and handshake
// (vnc.cpp), framebuffer updates (vnc-update.cpp), client messages and input (vnc-input.cpp),
// encodings and pixel translation (vnc-encodings.cpp), authentication and TLS (vnc-auth.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <gnutls/gnutls.h>
#include <zlib.h>

#include "audio/audio.h"
#include "ui/display.h"

struct AccessList;
struct CaptureVoice;
struct ClockTimer;
struct KeyboardLayout;
struct KeysymName;

// The dirty maps cover 2048 lines of 128 columns of 16 pixels.
constexpr int VNC_MAX_WIDTH = 2048;
constexpr int VNC_MAX_HEIGHT = 2048;
constexpr int VNC_DIRTY_WORDS = VNC_MAX_WIDTH / 16 / 32;
using VncDirtyMap = uint32_t[VNC_MAX_HEIGHT][VNC_DIRTY_WORDS];

// Unsent output beyond this closes the client: a viewer that never reads would otherwise make
// audio and forced updates (which bypass the throttle) grow the buffer without end.
constexpr size_t VNC_OUTPUT_LIMIT = 64u << 20;
// Cut text is read and discarded in pieces of at most this many bytes.
constexpr uint32_t VNC_CUT_TEXT_PIECE = 4096;

enum VncAuth : int {
    VNC_AUTH_INVALID = 0,
    VNC_AUTH_NONE = 1,
    VNC_AUTH_VNC = 2,
    VNC_AUTH_RA2 = 5,
    VNC_AUTH_RA2NE = 6,
    VNC_AUTH_TIGHT = 16,
    VNC_AUTH_ULTRA = 17,
    VNC_AUTH_TLS = 18,
    VNC_AUTH_VENCRYPT = 19,
    VNC_AUTH_SASL = 20,
};

enum VncVencryptSubtype : int {
    VNC_AUTH_VENCRYPT_PLAIN = 256,
    VNC_AUTH_VENCRYPT_TLSNONE = 257,
    VNC_AUTH_VENCRYPT_TLSVNC = 258,
    VNC_AUTH_VENCRYPT_TLSPLAIN = 259,
    VNC_AUTH_VENCRYPT_X509NONE = 260,
    VNC_AUTH_VENCRYPT_X509VNC = 261,
    VNC_AUTH_VENCRYPT_X509PLAIN = 262,
};

enum VncFeature : int {
    VNC_FEATURE_RESIZE = 0x01,
    VNC_FEATURE_HEXTILE = 0x02,
    VNC_FEATURE_POINTER_TYPE_CHANGE = 0x04,
    VNC_FEATURE_WMVI = 0x08,
    VNC_FEATURE_TIGHT = 0x10,
    VNC_FEATURE_ZLIB = 0x20,
    VNC_FEATURE_COPYRECT = 0x40,
};

enum : int32_t {
    VNC_ENCODING_RAW = 0,
    VNC_ENCODING_COPYRECT = 1,
    VNC_ENCODING_HEXTILE = 5,
    VNC_ENCODING_ZLIB = 6,
    VNC_ENCODING_DESKTOPRESIZE = -223,
    VNC_ENCODING_POINTER_TYPE_CHANGE = -257,
    VNC_ENCODING_EXT_KEY_EVENT = -258,
    VNC_ENCODING_AUDIO = -259,
    VNC_ENCODING_WMVi = 0x574D5669,
    VNC_ENCODING_COMPRESSLEVEL0 = -256,
    VNC_ENCODING_QUALITYLEVEL0 = -32,
};

// Hextile tile flags.
enum : uint8_t {
    VNC_HEXTILE_RAW = 0x01,
    VNC_HEXTILE_BACKGROUND = 0x02,
    VNC_HEXTILE_FOREGROUND = 0x04,
    VNC_HEXTILE_ANY_SUBRECTS = 0x08,
    VNC_HEXTILE_SUBRECTS_COLOURED = 0x10,
};

struct VncBuffer {
    size_t capacity;
    size_t offset;  // bytes in use
    uint8_t *buffer;
};

struct VncState;
using VncReadHandler = int (*)(VncState *vs, uint8_t *data, size_t len);
using VncWritePixels = void (*)(VncState *vs, const void *data, int size);
using VncHextileTile = void (*)(VncState *vs, int x, int y, int w, int h, void *last_bg, void *last_fg,
                                int *has_bg, int *has_fg);

struct VncTlsState {
    int wiremode;  // 0 clear, 1 TLS once the handshake finished
    gnutls_session_t session;
    char *dname;   // the peer certificate's distinguished name
    // The session's credentials, which must outlive it.
    gnutls_certificate_credentials_t x509_cred;
    gnutls_anon_server_credentials_t anon_cred;
};

// A server hangs off its hub as a display listener, which is therefore its first member: the
// hub's listener list leads to the server (vnc_server_of).
struct VncServer {
    DisplayListener listener;
    ClockTimer *timer;
    int timer_interval;
    int lsock;
    DisplayHub *ds;
    VncState *clients;
    KeyboardLayout *kbd_layout;
    VncDirtyMap guest_dirty;
    PixelSurface *guest;
    PixelSurface *server;
    char *display;
    char *password;
    int auth;
    int subauth;
    int x509verify;
    AccessList *acl;
    char *x509cacert, *x509cacrl, *x509cert, *x509key;
    // Chunks a copy changed for clients without CopyRect: the next pass counts them as dirty,
    // since the server surface itself is already up to date.
    int copy_dirty;
};

struct VncState {
    int csock;
    DisplayHub *ds;
    VncDirtyMap dirty;
    VncServer *vd;
    int need_update;
    int force_update;
    uint32_t features;
    int absolute;
    int last_x, last_y;
    int32_t vnc_encoding;
    uint8_t tight_quality, tight_compression;
    int major, minor;
    uint8_t challenge[16];
    VncTlsState tls;
    VncBuffer output, input;
    VncWritePixels write_pixels;
    VncHextileTile send_hextile_tile;
    PixelSurface clientds;
    CaptureVoice *audio_cap;
    AudioSettings as;
    VncReadHandler read_handler;
    size_t read_handler_expect;
    uint8_t modifiers_state[256];
    VncBuffer zlib, zlib_tmp;
    z_stream zlib_stream[4];
    uint32_t cut_text_left;  // bytes of a ClientCutText still to discard
    VncState *next;
};

inline int vnc_has_feature(const VncState *vs, int feature) { return (vs->features & feature) != 0; }
inline void vnc_set_bit(uint32_t *row, int k) { row[k / 32] |= 1u << (k % 32); }
inline void vnc_clear_bit(uint32_t *row, int k) { row[k / 32] &= ~(1u << (k % 32)); }
inline int vnc_get_bit(const uint32_t *row, int k) { return (row[k / 32] >> (k % 32)) & 1; }

// ---- vnc.cpp: the server, buffers and framing ----
// The server set up last; the monitor's commands and info name no hub and reach this one.
extern VncServer *vnc_server;
// The server whose listener hangs off hub, or without a hub the one set up last; null when none.
VncServer *vnc_server_of(DisplayHub *hub);
void vnc_buffer_reserve(VncBuffer *buf, size_t len);
int vnc_buffer_is_empty(const VncBuffer *buf);
uint8_t *vnc_buffer_end(VncBuffer *buf);
void vnc_buffer_reset(VncBuffer *buf);
void vnc_buffer_append(VncBuffer *buf, const void *data, size_t len);
void vnc_buffer_free(VncBuffer *buf);
void vnc_write(VncState *vs, const void *data, size_t len);
void vnc_write_u32(VncState *vs, uint32_t value);
void vnc_write_s32(VncState *vs, int32_t value);
void vnc_write_u16(VncState *vs, uint16_t value);
void vnc_write_u8(VncState *vs, uint8_t value);
void vnc_flush(VncState *vs);
void vnc_read_when(VncState *vs, VncReadHandler func, size_t expecting);
uint8_t vnc_read_u8(const uint8_t *data, size_t offset);
uint16_t vnc_read_u16(const uint8_t *data, size_t offset);
int32_t vnc_read_s32(const uint8_t *data, size_t offset);
uint32_t vnc_read_u32(const uint8_t *data, size_t offset);
void vnc_client_error(VncState *vs);
void vnc_client_finish(VncState *vs);
void vnc_client_read(void *opaque);
void vnc_client_write(void *opaque);
void vnc_client_attach(VncServer *vd, int csock);
void vnc_start_client_init(VncState *vs);
// The "Authentication failed" reply (with its reason from 3.8 on), then the client is closed.
void vnc_auth_failed(VncState *vs);
// A socket's local or peer address, numeric host and service through a format of two texts.
char *vnc_socket_local_addr(const char *format, int fd);
char *vnc_socket_remote_addr(const char *format, int fd);

// ---- vnc-update.cpp: dirty maps, the server surface and FramebufferUpdate ----
void vnc_dpy_update(DisplayHub *hub, int x, int y, int w, int h);
void vnc_dpy_copy(DisplayHub *hub, int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void vnc_dpy_resize(DisplayHub *hub);
void vnc_refresh(void *opaque);
int vnc_refresh_server_surface(VncServer *vd);
int vnc_update_client(VncState *vs, int has_dirty);
void vnc_framebuffer_update_request(VncState *vs, int incremental, int x, int y, int w, int h);
void vnc_framebuffer_update_header(VncState *vs, int x, int y, int w, int h, int32_t encoding);
// A FramebufferUpdate of one rectangle header (its data, if any, follows from the caller).
void vnc_framebuffer_update_single(VncState *vs, int x, int y, int w, int h, int32_t encoding);
// Client input restarts the fast refresh pace.
void vnc_refresh_soon(VncServer *vd);

// ---- vnc-encodings.cpp: encoders and pixel formats ----
void vnc_send_framebuffer_update(VncState *vs, int x, int y, int w, int h);
void vnc_pixel_format_message(VncState *vs);
void vnc_set_pixel_format(VncState *vs, int bits_per_pixel, int depth, int big_endian_flag, int true_color_flag,
                          int red_max, int green_max, int blue_max, int red_shift, int green_shift, int blue_shift);
void vnc_set_pixel_conversion(VncState *vs);
void vnc_zlib_end(VncState *vs);
void vnc_write_pixels_copy(VncState *vs, const void *pixels, int size);
void vnc_write_pixels_generic(VncState *vs, const void *pixels, int size);

// ---- vnc-input.cpp: client messages, keys, pointer, audio ----
// The keysym names keymap files are read with: 305 rows, then the row without a name.
constexpr int VNC_KEYSYM_NAME_COUNT = 305;
const KeysymName *vnc_keysym_names();
int vnc_client_message(VncState *vs, uint8_t *data, size_t len);
void vnc_key_event(VncState *vs, int down, uint32_t keysym);
void vnc_do_key_event(VncState *vs, int down, int keycode, int sym);
void vnc_press_key(VncState *vs, int keysym);

// ---- vnc-auth.cpp: VNC authentication, VeNCrypt, TLS ----
void vnc_start_auth_vnc(VncState *vs);
// What a viewer knowing the password answers to the challenge (DES of it under the password).
void vnc_auth_vnc_expected_response(const char *password, const uint8_t challenge[16], uint8_t response[16]);
void vnc_start_auth_vencrypt(VncState *vs);
int vnc_tls_set_x509_creds_dir(VncServer *vd, const char *certdir);
void vnc_tls_client_cleanup(VncState *vs);
// Socket I/O through the client's TLS session when it has one; results as send/recv.
long vnc_client_io_write(VncState *vs, const uint8_t *data, size_t len);
long vnc_client_io_read(VncState *vs, uint8_t *data, size_t len);
// Whether the TLS session holds received bytes that the socket no longer signals.
int vnc_client_io_pending(VncState *vs);
