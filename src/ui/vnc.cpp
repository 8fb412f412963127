// VNC server core: the display string and its options, listening and reverse connections, the
// per-client buffers and descriptor handlers, the version and security handshake, ClientInit,
// teardown, the status query and the password entry point.
#include "ui/vnc.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/osdep.h"
#include "core/settings.h"
#include "core/sockets.h"
#include "core/timer.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "json/olist.h"
#include "json/ostring.h"
#include "monitor/monitor-io.h"
#include "ui/acl.h"
#include "ui/console.h"
#include "ui/keymaps.h"
#include "ui/vnc-int.h"

// Runs the RFB server's connections from accept or outgoing connect to teardown. The event loop
// calls the descriptor handlers: reads fill a client's input buffer and pass complete messages to
// its current read handler, which moves the client along from version to security to ClientInit to
// normal messages by naming the next handler. Replies gather in an output buffer that is sent at
// once on a flush or later when the socket is writable. Closing a socket and freeing its client
// are separate steps, so code deep in a handler can fail without losing the record under its
// callers. A display string sets the authentication that new clients meet, and the first and last
// client start and stop the shared refresh timer.
VncServer *vnc_server;

// vnc_server_of casts a listener pointer straight to its server, which holds only while the
// listener is the first member. Moving it must fail the build.
static_assert(offsetof(VncServer, listener) == 0);

// Finds the server by its update callback, so a hub without a VNC listener gives null and callers
// have to test for it. A null hub gives the global server, the one set up last.
VncServer *vnc_server_of(DisplayHub *hub)
{
    if (!hub)
        return vnc_server;
    // Every server registers its listener with vnc_dpy_update; no other listener has it.
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        if (l->update == vnc_dpy_update)
            return reinterpret_cast<VncServer *>(l);
    return nullptr;
}

// ---- buffers ----

void vnc_buffer_reserve(VncBuffer *buf, size_t len)
{
    // The subtraction cannot wrap, since offset stays at or below capacity. Growth adds the
    // request and 1024 spare bytes to the old capacity: an empty buffer asked for 4096 becomes
    // 5120 bytes. The block may move, so pointers into the buffer taken earlier are stale after
    // this.
    if (buf->capacity - buf->offset < len) {
        size_t capacity = buf->capacity + len + 1024;
        auto *p = static_cast<uint8_t *>(realloc(buf->buffer, capacity));
        if (!p) {
            fprintf(stderr, "vnc: out of memory\n");
            exit(1);
        }
        buf->buffer = p;
        buf->capacity = capacity;
    }
}

int vnc_buffer_is_empty(const VncBuffer *buf) { return buf->offset == 0; }

uint8_t *vnc_buffer_end(VncBuffer *buf) { return buf->buffer + buf->offset; }

// Drops the contents but keeps the allocation for reuse.
void vnc_buffer_reset(VncBuffer *buf) { buf->offset = 0; }

void vnc_buffer_append(VncBuffer *buf, const void *data, size_t len)
{
    vnc_buffer_reserve(buf, len);
    // With len 0 both the data pointer and a never-used buffer may be null, and memcpy does not
    // accept null pointers even for no bytes.
    if (len)
        memcpy(buf->buffer + buf->offset, data, len);
    buf->offset += len;
}

// Leaves the buffer zeroed, so it can be freed again or filled afresh.
void vnc_buffer_free(VncBuffer *buf)
{
    free(buf->buffer);
    *buf = VncBuffer{};
}

// Removes len bytes from the front and moves the rest down, so unread data always starts at index
// 0. With 13 bytes held and 12 consumed, one byte moves to the front and offset becomes 1. len
// must not exceed offset, or the unsigned subtraction wraps.
static void vnc_buffer_consume(VncBuffer *buf, size_t len)
{
    memmove(buf->buffer, buf->buffer + len, buf->offset - len);
    buf->offset -= len;
}

// ---- output ----

void vnc_write(VncState *vs, const void *data, size_t len)
{
    vnc_buffer_reserve(&vs->output, len);
    // Tested before the append: the write handler is armed just when the queue goes from empty to
    // filled, since with bytes already queued it is armed. A closed client still collects output,
    // which is never sent and is freed with the client.
    if (vs->csock != -1 && vnc_buffer_is_empty(&vs->output))
        fd_handler_set(vs->csock, vnc_client_read, vnc_client_write, vs);
    vnc_buffer_append(&vs->output, data, len);
}

void vnc_write_u32(VncState *vs, uint32_t value)
{
    // RFB numbers are big-endian whatever the host: 0x01020304 goes out as 1, 2, 3, 4.
    uint8_t buf[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    vnc_write(vs, buf, 4);
}

void vnc_write_s32(VncState *vs, int32_t value) { vnc_write_u32(vs, uint32_t(value)); }

void vnc_write_u16(VncState *vs, uint16_t value)
{
    uint8_t buf[2] = {uint8_t(value >> 8), uint8_t(value)};
    vnc_write(vs, buf, 2);
}

void vnc_write_u8(VncState *vs, uint8_t value) { vnc_write(vs, &value, 1); }

// Tries one send now instead of waiting for the event loop. What the socket does not take stays
// queued for the write handler. The send can fail and close the client, so csock may be -1 on
// return, but vs itself is still allocated.
void vnc_flush(VncState *vs)
{
    if (vs->csock != -1 && vs->output.offset)
        vnc_client_write(vs);
}

// The read helpers check no bounds; the caller must have waited for enough bytes through the
// expected length.
uint8_t vnc_read_u8(const uint8_t *data, size_t offset) { return data[offset]; }

uint16_t vnc_read_u16(const uint8_t *data, size_t offset)
{
    // Big-endian: the bytes 0x0c, 0x80 give 3200.
    return uint16_t((data[offset] << 8) | data[offset + 1]);
}

uint32_t vnc_read_u32(const uint8_t *data, size_t offset)
{
    return (uint32_t(data[offset]) << 24) | (uint32_t(data[offset + 1]) << 16) | (uint32_t(data[offset + 2]) << 8) |
           data[offset + 3];
}

int32_t vnc_read_s32(const uint8_t *data, size_t offset) { return int32_t(vnc_read_u32(data, offset)); }

// Sets which function gets the next message and how many bytes must be there first. The read loop
// does not restore the length after a handler has asked for more, so a handler that finishes a
// long message has to call this again for the next one.
void vnc_read_when(VncState *vs, VncReadHandler func, size_t expecting)
{
    vs->read_handler = func;
    vs->read_handler_expect = expecting;
}

// ---- client lifecycle ----

void vnc_client_error(VncState *vs)
{
    // Makes repeated errors harmless: the descriptor is closed once, and csock == -1 then marks
    // the client as dead.
    if (vs->csock == -1)
        return;
    // The handlers go before the close, because the system may hand the same descriptor number to
    // the next socket opened. The record is not freed here: callers up the stack still use vs, and
    // vnc_client_read_once finishes it after seeing csock at -1.
    fd_handler_set(vs->csock, nullptr, nullptr, nullptr);
    close(vs->csock);
    vs->csock = -1;
}

// Frees the client and all it holds; vs is invalid afterwards. It does not close the socket, so
// vnc_client_error has to come first.
void vnc_client_finish(VncState *vs)
{
    VncServer *vd = vs->vd;
    vnc_buffer_free(&vs->input);
    vnc_buffer_free(&vs->output);
    vnc_buffer_free(&vs->zlib);
    vnc_buffer_free(&vs->zlib_tmp);
    vnc_zlib_end(vs);
    vnc_tls_client_cleanup(vs);
    // The capture was registered with vs as its argument and must be gone before vs is freed.
    if (vs->audio_cap) {
        AUD_remove_capture(vs->audio_cap, vs);
        vs->audio_cap = nullptr;
    }
    // p points at the link that leads to the client, so removing the head of the list needs no
    // special case.
    for (VncState **p = &vd->clients; *p; p = &(*p)->next) {
        if (*p == vs) {
            *p = vs->next;
            break;
        }
    }
    // With the last client gone the refresh timer has nobody to serve. Setting it to null lets
    // vnc_client_attach see that it must make a new one.
    if (!vd->clients) {
        vd->listener.idle = 1;
        if (vd->timer) {
            timer_cancel(vd->timer);
            timer_release(vd->timer);
            vd->timer = nullptr;
        }
    }
    mem_free(vs);
}

// A send or receive result: the count, or 0 to try again later (the client is closed on a
// failure or at the end of the stream).
static long vnc_client_io_result(VncState *vs, long ret, int err)
{
    if (ret > 0)
        return ret;
    // No data or no room yet, or a signal came in between: the descriptor handlers will try again,
    // so the client stays open. A result of 0 is not covered here and closes it as the end of the
    // stream.
    if (ret == -1 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK))
        return 0;
    vnc_client_error(vs);
    return 0;
}

void vnc_client_write(void *opaque)
{
    auto *vs = static_cast<VncState *>(opaque);
    if (vs->csock == -1)
        return;
    // Nothing queued (the handshake re-arms both handlers): a send of 0 bytes would read as the
    // end of the stream.
    if (!vs->output.offset) {
        fd_handler_set(vs->csock, vnc_client_read, nullptr, vs);
        return;
    }
    long ret = vnc_client_io_write(vs, vs->output.buffer, vs->output.offset);
    // errno is read right after the transfer, before another call can change it.
    ret = vnc_client_io_result(vs, ret, errno);
    if (!ret)
        return;
    vnc_buffer_consume(&vs->output, size_t(ret));
    // All is sent, so the write handler is dropped. An idle socket is nearly always writable and
    // would wake the event loop without end.
    if (vs->output.offset == 0 && vs->csock != -1)
        fd_handler_set(vs->csock, vnc_client_read, nullptr, vs);
}

// One read of the socket and the messages it completes; false once the client is finished.
static bool vnc_client_read_once(VncState *vs)
{
    // The reserve comes before vnc_buffer_end, as it may move the buffer.
    vnc_buffer_reserve(&vs->input, 4096);
    long ret = vnc_client_io_read(vs, vnc_buffer_end(&vs->input), 4096);
    ret = vnc_client_io_result(vs, ret, errno);
    if (!ret) {
        // A result of 0 has two meanings, told apart by csock: -1 says the client was closed and
        // can be freed now, anything else says there is nothing to read yet.
        if (vs->csock == -1) {
            vnc_client_finish(vs);
            return false;
        }
        return true;
    }
    vs->input.offset += size_t(ret);
    while (vs->read_handler && vs->input.offset >= vs->read_handler_expect) {
        // The length is saved because the handler may set a new one. The version handler is called
        // with 12 bytes and asks for 1 next; 12 bytes must be consumed, not 1.
        size_t len = vs->read_handler_expect;
        int n = vs->read_handler(vs, vs->input.buffer, len);
        if (vs->csock == -1) {
            vnc_client_finish(vs);
            return false;
        }
        // A handler returns 0 when the message is done, or the total length it needs when it is
        // not. In the second case nothing is consumed, and the same message is passed again from
        // its first byte once that many bytes are there.
        if (!n)
            vnc_buffer_consume(&vs->input, len);
        else
            vs->read_handler_expect = size_t(n);
    }
    return true;
}

void vnc_client_read(void *opaque)
{
    auto *vs = static_cast<VncState *>(opaque);
    // The order of the test matters: after false vs has been freed and must not reach
    // vnc_client_io_pending. The loop goes on while input is pending that the socket itself may no
    // longer signal.
    while (vnc_client_read_once(vs) && vnc_client_io_pending(vs)) {
    }
}

// ---- handshake ----

void vnc_auth_failed(VncState *vs)
{
    // The length sent is sizeof, 22: the 21 characters and the closing NUL.
    static const char reason[] = "Authentication failed";
    vnc_write_u32(vs, 1);
    // The reason text was added to the security result in RFB 3.8; older clients expect just the
    // status word.
    if (vs->minor >= 8) {
        vnc_write_u32(vs, sizeof(reason));
        vnc_write(vs, reason, sizeof(reason));
    }
    // The flush must come before the close, which would leave the queued reply unsent.
    vnc_flush(vs);
    vnc_client_error(vs);
}

static int vnc_protocol_client_init(VncState *vs, uint8_t *, size_t)
{
    // The shared flag is ignored: every connection is shared.
    PixelSurface *s = vs->ds->surface;
    vnc_write_u16(vs, uint16_t(s->width));
    vnc_write_u16(vs, uint16_t(s->height));
    vnc_pixel_format_message(vs);
    char name[1024];
    int size = settings.guest_name ? snprintf(name, sizeof(name), "ORVA (%s)", settings.guest_name)
                          : snprintf(name, sizeof(name), "ORVA");
    // snprintf returns the length the whole text would have had, not the length it stored. A guest
    // name of 1100 characters gives 1107, which is cut to the 1023 that the array holds, so the
    // write stays inside it.
    if (size > int(sizeof(name)) - 1)
        size = sizeof(name) - 1;
    vnc_write_u32(vs, uint32_t(size));
    vnc_write(vs, name, size_t(size));
    vnc_flush(vs);
    vnc_read_when(vs, vnc_client_message, 1);
    return 0;
}

// Waits for ClientInit, one byte. It is the common way on for clients that passed the security
// step.
void vnc_start_client_init(VncState *vs) { vnc_read_when(vs, vnc_protocol_client_init, 1); }

static int vnc_protocol_security_choice(VncState *vs, uint8_t *data, size_t)
{
    // The client must name the one type it was offered. The server's setting is read again here,
    // so if a password was set since the offer and changed the type, the old choice is refused.
    if (data[0] != vs->vd->auth) {
        vnc_auth_failed(vs);
        return 0;
    }
    switch (vs->vd->auth) {
    case VNC_AUTH_NONE:
        // RFB 3.8 sends a security result even without authentication, while 3.7 goes straight to
        // ClientInit. An extra word would shift all that a 3.7 client reads next.
        if (vs->minor >= 8) {
            vnc_write_u32(vs, 0);
            vnc_flush(vs);
        }
        vnc_start_client_init(vs);
        break;
    case VNC_AUTH_VNC: vnc_start_auth_vnc(vs); break;
    case VNC_AUTH_VENCRYPT: vnc_start_auth_vencrypt(vs); break;
    // Reached when the display was closed during the handshake: the type is then the invalid one,
    // which nobody can pass.
    default: vnc_auth_failed(vs); break;
    }
    return 0;
}

static int vnc_protocol_version(VncState *vs, uint8_t *version, size_t)
{
    char local[13];
    // The input buffer has no closing NUL and may hold later bytes, so the 12-byte version line is
    // copied and ended before sscanf reads it.
    memcpy(local, version, 12);
    local[12] = 0;
    if (sscanf(local, "RFB %03d.%03d\n", &vs->major, &vs->minor) != 2) {
        vnc_client_error(vs);
        return 0;
    }
    if (vs->major != 3 || (vs->minor != 3 && vs->minor != 4 && vs->minor != 5 && vs->minor != 7 && vs->minor != 8)) {
        vnc_write_u32(vs, 0);
        vnc_flush(vs);
        vnc_client_error(vs);
        return 0;
    }
    // 3.4 and 3.5 are 3.3 under other names.
    if (vs->minor == 4 || vs->minor == 5)
        vs->minor = 3;
    // In RFB 3.3 the server dictates the type as a 32-bit word and the client does not answer with
    // a choice, so the next step starts at once. Types other than none and VNC, VeNCrypt among
    // them, are refused here.
    if (vs->minor == 3) {
        if (vs->vd->auth == VNC_AUTH_NONE) {
            vnc_write_u32(vs, VNC_AUTH_NONE);
            vnc_flush(vs);
            vnc_start_client_init(vs);
        } else if (vs->vd->auth == VNC_AUTH_VNC) {
            vnc_write_u32(vs, VNC_AUTH_VNC);
            vnc_flush(vs);
            vnc_start_auth_vnc(vs);
        } else {
            vnc_write_u32(vs, VNC_AUTH_INVALID);
            vnc_flush(vs);
            vnc_client_error(vs);
        }
    } else {
        // From 3.7 on the server sends a list, a count byte and then the types. This list has a
        // single entry.
        vnc_write_u8(vs, 1);
        vnc_write_u8(vs, uint8_t(vs->vd->auth));
        vnc_read_when(vs, vnc_protocol_security_choice, 1);
        vnc_flush(vs);
    }
    return 0;
}

// Takes over a connected socket, accepted or opened by a reverse connection. The server then owns
// the descriptor and closes it with the client.
void vnc_client_attach(VncServer *vd, int csock)
{
    auto *vs = mem_new_zeroed<VncState>();
    vs->csock = csock;
    fd_set_nonblocking(csock);
    fd_handler_set(csock, vnc_client_read, nullptr, vs);
    vs->vd = vd;
    vs->ds = vd->ds;
    vs->last_x = vs->last_y = -1;
    vs->as.freq = 44100;
    vs->as.nchannels = 2;
    vs->as.fmt = AUD_FMT_S16;
    vs->as.endianness = 0;
    // The listener is marked busy and the client linked before anything is sent, so the refresh
    // below already finds it.
    vd->listener.idle = 0;
    vs->next = vd->clients;
    vd->clients = vs;
    console_hw_update();

    char version[13];
    // The text is 12 characters with its newline; the array's 13th byte holds the NUL, which is
    // not sent. The client's answer has the same length.
    snprintf(version, sizeof(version), "RFB %03d.%03d\n", 3, 8);
    vnc_write(vs, version, 12);
    vnc_flush(vs);
    // Setting the handler after the flush loses nothing: input is read from the event loop, which
    // runs after this function returns.
    vnc_read_when(vs, vnc_protocol_version, 12);

    vd->timer_interval = 30;
    // One timer serves all clients. The first one creates it and runs a refresh at once; later
    // ones just put the interval back to 30.
    if (!vd->timer) {
        vd->timer = timer_alloc(rt_clock, vnc_refresh, vd);
        vnc_refresh(vd);
    }
}

static void vnc_listen_read(void *opaque)
{
    auto *vd = static_cast<VncServer *>(opaque);
    console_hw_update();
    sockaddr_storage addr;
    socklen_t addrlen = sizeof(addr);
    int csock = accept_cloexec(vd->lsock, reinterpret_cast<sockaddr *>(&addr), &addrlen);
    // A failed accept is ignored, and the listening socket stays armed for the next connection.
    if (csock != -1)
        vnc_client_attach(vd, csock);
}

// ---- the display string ----

static void vnc_dpy_setdata(DisplayHub *) {}

void vnc_display_setup(DisplayHub *hub)
{
    auto *vd = mem_new_zeroed<VncServer>();
    // The record starts zeroed, and 0 is a valid descriptor number. Without -1 here,
    // vnc_display_close would take it for a listening socket and close it.
    vd->lsock = -1;
    vd->ds = hub;
    vnc_server = vd;
    vd->kbd_layout = keymap_load(vnc_keysym_names(), settings.keyboard_layout ? settings.keyboard_layout : "en-us");
    if (!vd->kbd_layout)
        exit(1);
    vd->listener.idle = 1;
    // This callback is also the mark by which vnc_server_of recognises the server's listener.
    vd->listener.update = vnc_dpy_update;
    vd->listener.resize = vnc_dpy_resize;
    vd->listener.copy = vnc_dpy_copy;
    vd->listener.setdata = vnc_dpy_setdata;
    display_listener_register(hub, &vd->listener);
}

void vnc_display_close(DisplayHub *hub)
{
    VncServer *vd = vnc_server_of(hub);
    if (!vd)
        return;
    mem_free(vd->display);
    // A null display string is what do_info_vnc reports as disabled.
    vd->display = nullptr;
    if (vd->lsock != -1) {
        fd_handler_set(vd->lsock, nullptr, nullptr, nullptr);
        close(vd->lsock);
        vd->lsock = -1;
    }
    // Puts the options back to a closed state, so a later open does not inherit them. A client
    // still in its handshake now meets the invalid type and is refused.
    vd->auth = VNC_AUTH_INVALID;
    vd->subauth = VNC_AUTH_INVALID;
    vd->x509verify = 0;
}

// explicit_bzero is used because a compiler may drop a plain memset of memory that is about to be
// freed. The wipe needs strlen, so it runs while the text is whole.
static void vnc_password_free(VncServer *vd)
{
    if (vd->password) {
        // The secret does not outlive its use in freed memory.
        explicit_bzero(vd->password, strlen(vd->password));
        mem_free(vd->password);
        vd->password = nullptr;
    }
}

int vnc_set_password(DisplayHub *hub, const char *password)
{
    VncServer *vd = vnc_server_of(hub);
    if (!vd)
        return -1;
    // The old password is gone before the new one is copied, so the argument must not point at the
    // server's own copy.
    vnc_password_free(vd);
    if (password && password[0]) {
        vd->password = str_dup(password);
        // A display opened without a password starts asking for one. VeNCrypt and the closed state
        // keep their type.
        if (vd->auth == VNC_AUTH_NONE)
            vd->auth = VNC_AUTH_VNC;
    } else if (vd->auth == VNC_AUTH_VNC) {
        vd->auth = VNC_AUTH_NONE;
    }
    return 0;
}

// The text of one option piece, from its start up to the next comma.
static const char *piece_end(const char *piece)
{
    const char *end = strchr(piece, ',');
    return end ? end : piece + strlen(piece);
}

int vnc_open_display(DisplayHub *hub, const char *display)
{
    VncServer *vd = vnc_server_of(hub);
    if (!vd)
        return -1;
    // The old listener and options go first, even when the new string turns out to be bad or is
    // "none", which stops here with the server closed.
    vnc_display_close(hub);
    if (!strcmp(display, "none"))
        return 0;
    vd->display = str_dup(display);

    int password = 0, reverse = 0, tls = 0, x509 = 0, acl = 0;
    // Steps from comma to comma, so the address before the first one is not read as an option. In
    // ":1,password,tls" the pieces tried are "password" and "tls".
    for (const char *options = strchr(display, ','); options; options = strchr(options, ',')) {
        options++;
        if (str_skip_prefix(options, "password", nullptr)) {
            password = 1;
        } else if (str_skip_prefix(options, "reverse", nullptr)) {
            reverse = 1;
        } else if (str_skip_prefix(options, "to=", nullptr)) {
            // The listening operation reads ",to=" itself.
        } else if (str_skip_prefix(options, "tls", nullptr)) {
            tls = 1;
        } else if (str_skip_prefix(options, "x509", nullptr)) {
            // The prefix "x509" also matches "x509verify", so the longer name is tested inside
            // this branch and both go on to read a directory.
            if (str_skip_prefix(options, "x509verify", nullptr))
                vd->x509verify = 1;
            const char *end = piece_end(options);
            const char *start = strchr(options, '=');
            // The search for '=' can run into a later option. In "x509,to=5" it finds the one of
            // "to", which lies past the end of this piece, so the path counts as missing.
            if (!start || start > end) {
                fprintf(stderr, "No certificate path provided\n");
                vnc_display_close(hub);
                return -1;
            }
            // In "x509verify=certs,tls" the '=' is at 10 and the comma at 16, so 16 - 10 - 1 = 5
            // characters are copied.
            char *path = str_dup_bounded(start + 1, size_t(end - start - 1));
            if (vnc_tls_set_x509_creds_dir(vd, path) < 0) {
                fprintf(stderr, "Failed to find x509 certificates/keys in %s\n", path);
                mem_free(path);
                vnc_display_close(hub);
                return -1;
            }
            mem_free(path);
            x509 = 1;
        } else if (str_skip_prefix(options, "acl", nullptr)) {
            acl = 1;
        }
    }

    // The list is matched against certificate names, so it is made just when client certificates
    // are asked for and verified.
    if (acl && x509 && vd->x509verify) {
        vd->acl = acl_create("vnc.x509dname");
        if (!vd->acl) {
            fprintf(stderr, "Failed to create x509 dname ACL\n");
            exit(1);
        }
    }

    // Chooses the types from the options gathered above, whatever their order. For example,
    // password with tls and x509 gives VeNCrypt with X509VNC, and password alone gives plain VNC
    // with no subtype. x509 without tls changes nothing here.
    if (password) {
        if (tls) {
            vd->auth = VNC_AUTH_VENCRYPT;
            vd->subauth = x509 ? VNC_AUTH_VENCRYPT_X509VNC : VNC_AUTH_VENCRYPT_TLSVNC;
        } else {
            vd->auth = VNC_AUTH_VNC;
            vd->subauth = VNC_AUTH_INVALID;
        }
    } else if (tls) {
        vd->auth = VNC_AUTH_VENCRYPT;
        vd->subauth = x509 ? VNC_AUTH_VENCRYPT_X509NONE : VNC_AUTH_VENCRYPT_TLSNONE;
    } else {
        vd->auth = VNC_AUTH_NONE;
        vd->subauth = VNC_AUTH_INVALID;
    }

    // A reverse connection dials out to a waiting viewer. lsock stays -1, and the display string
    // is kept so that the server counts as enabled.
    if (reverse) {
        const char *path;
        int csock;
        if (str_skip_prefix(display, "unix:", &path)) {
            // The options after the path are not part of it.
            char *unix_path = str_dup_bounded(path, size_t(piece_end(path) - path));
            csock = unix_connect_path(unix_path);
            mem_free(unix_path);
        } else {
            csock = inet_connect_string(display);
        }
        if (csock < 0) {
            mem_free(vd->display);
            vd->display = nullptr;
            return -1;
        }
        vnc_client_attach(vd, csock);
        return 0;
    }

    char *dpy = static_cast<char *>(mem_alloc_zeroed(256));
    const char *path;
    bool unix_socket = str_skip_prefix(display, "unix:", &path);
    if (unix_socket) {
        strcpy(dpy, "unix:");
        // "unix:" fills the first 5 bytes, so the path text goes after it with 251 bytes left.
        vd->lsock = unix_listen_path(path, dpy + 5, 256 - 5);
    } else {
        vd->lsock = inet_listen_string(display, dpy, 256, SOCK_STREAM, 5900);
    }
    if (vd->lsock == -1) {
        mem_free(dpy);
        mem_free(vd->display);
        vd->display = nullptr;
        return -1;
    }
    // The string given by the user is replaced by the listening call's text, and dpy now belongs
    // to the server.
    mem_free(vd->display);
    vd->display = dpy;
    fd_handler_set(vd->lsock, vnc_listen_read, nullptr, vd);
    // Three settings let a client in without proof: no authentication, TLS alone, and x509 where
    // the client's certificate is not verified.
    if (vd->auth == VNC_AUTH_NONE || (vd->auth == VNC_AUTH_VENCRYPT && vd->subauth == VNC_AUTH_VENCRYPT_TLSNONE) ||
        (vd->auth == VNC_AUTH_VENCRYPT && vd->subauth == VNC_AUTH_VENCRYPT_X509NONE && !vd->x509verify)) {
        if (!unix_socket) {
            // Only a TCP listener beyond the loopback interface is reachable by others.
            char *addr = vnc_display_local_addr(hub);
            if (addr && strncmp(addr, "127.", 4) && strncmp(addr, "::1:", 4))
                fprintf(stderr, "orva: warning: VNC on %s without a password: every client gets the keyboard, "
                                "the pointer and the text consoles (the monitor's too)\n", addr);
            mem_free(addr);
        }
    }
    if (x509 && !tls)
        fprintf(stderr, "orva: warning: VNC x509 credentials without tls: the link is clear text\n");
    return 0;
}

// ---- addresses and status ----

static char *vnc_addr_text(const char *format, const sockaddr_storage *sa, socklen_t salen)
{
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    // The numeric flags keep this from asking a name server, which could block the event loop.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(sa), salen, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV))
        return nullptr;
    int len = snprintf(nullptr, 0, format, host, serv);
    char *text = static_cast<char *>(mem_alloc(size_t(len) + 1));
    snprintf(text, size_t(len) + 1, format, host, serv);
    return text;
}

// The address of a socket, from getsockname or getpeername.
static char *vnc_socket_addr(const char *format, int fd, int (*get)(int, sockaddr *, socklen_t *))
{
    sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    if (get(fd, reinterpret_cast<sockaddr *>(&sa), &salen) < 0)
        return nullptr;
    return vnc_addr_text(format, &sa, salen);
}

char *vnc_socket_local_addr(const char *format, int fd) { return vnc_socket_addr(format, fd, getsockname); }

char *vnc_socket_remote_addr(const char *format, int fd) { return vnc_socket_addr(format, fd, getpeername); }

char *vnc_display_local_addr(DisplayHub *hub)
{
    VncServer *vd = vnc_server_of(hub);
    return vd && vd->lsock != -1 ? vnc_socket_local_addr("%s:%s", vd->lsock) : nullptr;
}

// Adds "host" and "service" of a socket address to a dictionary; false when it has none.
static bool vnc_addr_to_dict(ODict *dict, const sockaddr_storage *sa, socklen_t salen)
{
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(sa), salen, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV))
        return false;
    // Both entries are stored after the lookup has succeeded, so on false the dictionary is
    // unchanged.
    odict_store_obj(dict, "host", ostring_create_from_cstr(host));
    odict_store_obj(dict, "service", ostring_create_from_cstr(serv));
    return true;
}

static const char *vnc_auth_name(const VncServer *vd)
{
    switch (vd->auth) {
    case VNC_AUTH_INVALID: return "invalid";
    case VNC_AUTH_NONE: return "none";
    case VNC_AUTH_VNC: return "vnc";
    case VNC_AUTH_RA2: return "ra2";
    case VNC_AUTH_RA2NE: return "ra2ne";
    case VNC_AUTH_TIGHT: return "tight";
    case VNC_AUTH_ULTRA: return "ultra";
    case VNC_AUTH_TLS: return "tls";
    case VNC_AUTH_SASL: return "sasl";
    case VNC_AUTH_VENCRYPT:
        switch (vd->subauth) {
        case VNC_AUTH_VENCRYPT_PLAIN: return "vencrypt+plain";
        case VNC_AUTH_VENCRYPT_TLSNONE: return "vencrypt+tls+none";
        case VNC_AUTH_VENCRYPT_TLSVNC: return "vencrypt+tls+vnc";
        case VNC_AUTH_VENCRYPT_TLSPLAIN: return "vencrypt+tls+plain";
        case VNC_AUTH_VENCRYPT_X509NONE: return "vencrypt+x509+none";
        case VNC_AUTH_VENCRYPT_X509VNC: return "vencrypt+x509+vnc";
        case VNC_AUTH_VENCRYPT_X509PLAIN: return "vencrypt+x509+plain";
        default: return "vencrypt";
        }
    default: return "unknown";
    }
}

void do_info_vnc(Monitor *, OObject **ret_data)
{
    VncServer *vd = vnc_server;
    if (!vd || !vd->display) {
        *ret_data = json_parse_formatted("{ 'status': 'disabled' }");
        return;
    }
    OList *clients = olist_create();
    for (VncState *vs = vd->clients; vs; vs = vs->next) {
        sockaddr_storage sa;
        socklen_t salen = sizeof(sa);
        // Clients already closed but not yet freed, and those whose peer has no address any more,
        // are left out of the list.
        if (vs->csock == -1 || getpeername(vs->csock, reinterpret_cast<sockaddr *>(&sa), &salen) < 0)
            continue;
        ODict *client = odict_create();
        if (!vnc_addr_to_dict(client, &sa, salen)) {
            oobject_decref(client);
            continue;
        }
        if (vs->tls.session && vs->tls.dname)
            odict_store_obj(client, "x509_dname", ostring_create_from_cstr(vs->tls.dname));
        olist_append_obj(clients, client);
    }
    // The client list becomes part of obj here, so the failure path below releases obj alone.
    OObject *obj = json_parse_formatted("{ 'status': 'enabled', 'clients': %p }", oobject_of(clients));
    ODict *status = oobject_as_odict(obj);
    // The entry is left out for no authentication; do_info_vnc_print shows "none" when it is
    // missing.
    if (vd->auth != VNC_AUTH_NONE)
        odict_store_obj(status, "auth", ostring_create_from_cstr(vnc_auth_name(vd)));
    sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    if (vd->lsock == -1 || getsockname(vd->lsock, reinterpret_cast<sockaddr *>(&sa), &salen) < 0 ||
        !vnc_addr_to_dict(status, &sa, salen)) {
        // A reverse connection (or a UNIX listener) has no address to report.
        oobject_decref(obj);
        return;
    }
    *ret_data = obj;
}

void do_info_vnc_print(Monitor *mon, const OObject *data)
{
    ODict *server = oobject_as_odict(const_cast<OObject *>(data));
    // Tested first, as the disabled reply holds the status and none of the entries read below.
    if (!strcmp(odict_get_string(server, "status"), "disabled")) {
        monitor_printf(mon, "Server: disabled\n");
        return;
    }
    monitor_printf(mon, "Server:\n");
    monitor_printf(mon, "     address: %s:%s\n", odict_get_string(server, "host"), odict_get_string(server, "service"));
    const char *auth = odict_try_get_string(server, "auth");
    monitor_printf(mon, "        auth: %s\n", auth ? auth : "none");
    OList *clients = odict_get_list(server, "clients");
    if (olist_is_empty(clients)) {
        monitor_printf(mon, "Client: none\n");
        return;
    }
    // The lambda captures nothing, so it can serve as a plain function pointer; the monitor
    // reaches it through the opaque argument.
    olist_foreach(clients, [](OObject *elem, void *opaque) {
        auto *m = static_cast<Monitor *>(opaque);
        ODict *client = oobject_as_odict(elem);
        monitor_printf(m, "Client:\n");
        monitor_printf(m, "     address: %s:%s\n", odict_get_string(client, "host"), odict_get_string(client, "service"));
        const char *dname = odict_try_get_string(client, "x509_dname");
        monitor_printf(m, "  x509_dname: %s\n", dname ? dname : "none");
    }, mon);
}
