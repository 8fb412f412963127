// The PS/2 keyboard and mouse: their output queue, scancode conversion, command sets, motion
// packets, wheel detection, reset and saved state.
#include "hw/pc/ps2.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "core/cutils.h"
#include "core/run-state.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"
#include "ui/input.h"

namespace {

// Set-1 make codes (index) to set-2 codes.
constexpr uint8_t ps2_set1_to_set2[128] = {
    0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d,
    0x15, 0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b,
    0x23, 0x2b, 0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a,
    0x32, 0x31, 0x3a, 0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03,
    0x0b, 0x02, 0x0a, 0x01, 0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69,
    0x72, 0x7a, 0x70, 0x71, 0x7f, 0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f,
    0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f,
    0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e,
};

// Keyboard commands and replies.
enum : int {
    // The LED, rate and scancode commands need a second byte, so ps2_kbd_write_byte parks them in
    // write_cmd until it arrives; the others are answered at once.
    KBD_CMD_SET_LEDS = 0xed, KBD_CMD_ECHO = 0xee, KBD_CMD_SCANCODE = 0xf0, KBD_CMD_GET_ID = 0xf2,
    KBD_CMD_SET_RATE = 0xf3, KBD_CMD_ENABLE = 0xf4, KBD_CMD_RESET_DISABLE = 0xf5,
    KBD_CMD_RESET_ENABLE = 0xf6, KBD_CMD_RESET = 0xff,
};
enum : int { KBD_REPLY_POR = 0xaa, KBD_REPLY_ID = 0xab, KBD_REPLY_ACK = 0xfa, KBD_REPLY_RESEND = 0xfe };

// Mouse commands.
enum : int {
    // AUX_SET_RES and AUX_SET_SAMPLE take a parameter byte. AUX_RESET_WRAP has meaning only in
    // wrap mode, so ps2_mouse_write_byte handles it and ps2_mouse_command does not.
    AUX_SET_SCALE11 = 0xe6, AUX_SET_SCALE21 = 0xe7, AUX_SET_RES = 0xe8, AUX_GET_SCALE = 0xe9,
    AUX_SET_STREAM = 0xea, AUX_POLL = 0xeb, AUX_RESET_WRAP = 0xec, AUX_SET_WRAP = 0xee,
    AUX_SET_REMOTE = 0xf0, AUX_GET_TYPE = 0xf2, AUX_SET_SAMPLE = 0xf3, AUX_ENABLE_DEV = 0xf4,
    AUX_DISABLE_DEV = 0xf5, AUX_SET_DEFAULT = 0xf6, AUX_RESET = 0xff,
};

// Empties the queue by its indices alone; the old bytes stay in data, so a read from the empty
// queue can still return one. The callback must already be set, since the line is lowered here.
void ps2_common_reset(PS2Common *s)
{
    s->write_cmd = -1;
    s->queue.rptr = 0;
    s->queue.wptr = 0;
    s->queue.count = 0;
    s->update_irq(s->update_arg, 0);
}

// A stream whose indices or count lie outside the queue, or disagree, is refused: the queue is
// left empty rather than read or written out of bounds.
int ps2_common_post_load(void *opaque, int)
{
    auto *q = &static_cast<PS2Common *>(opaque)->queue;
    // The range test comes first so that the sum below works on small, non-negative numbers.
    bool in_range = q->rptr >= 0 && q->rptr < PS2_QUEUE_SIZE && q->wptr >= 0 && q->wptr < PS2_QUEUE_SIZE &&
                    q->count >= 0 && q->count <= PS2_QUEUE_SIZE;
    // The write index must lie count bytes after the read index: rptr 250 with count 10 needs wptr
    // 260 % 256 = 4. Equal indices mean empty or full, and count alone tells which.
    if (in_range && (q->rptr + q->count) % PS2_QUEUE_SIZE == q->wptr)
        return 0;
    q->rptr = q->wptr = q->count = 0;
    return -EINVAL;
}

// Sends one packet and subtracts just what it carried, so a large motion is spread over several: a
// mouse_dx of 300 goes out as 127, 127 and 46.
void ps2_mouse_emit_packet(PS2Mouse *s)
{
    int dx1 = std::clamp(s->mouse_dx, -127, 127);
    int dy1 = std::clamp(s->mouse_dy, -127, 127);
    // A standard mouse sends no wheel byte, yet the whole dz is still subtracted at the end.
    // Without that, ps2_mouse_flush_motion would loop forever on a wheel step it can't report.
    int dz1 = s->mouse_dz;
    // Bit 3 is set in each packet, bits 4 and 5 are the signs of x and y, and the low three bits
    // are the buttons. A dx of -5 gives 0x10 here and 0xfb in the next byte.
    int b = 0x08 | (dx1 < 0 ? 0x10 : 0) | (dy1 < 0 ? 0x20 : 0) | (s->mouse_buttons & 0x07);
    ps2_enqueue(&s->common, b);
    ps2_enqueue(&s->common, dx1 & 0xff);
    ps2_enqueue(&s->common, dy1 & 0xff);
    switch (s->mouse_type) {
    case PS2_MOUSE_TYPE_IMPS2:
        dz1 = std::clamp(dz1, -127, 127);
        ps2_enqueue(&s->common, dz1 & 0xff);
        break;
    case PS2_MOUSE_TYPE_IMEX:
        dz1 = std::clamp(dz1, -7, 7);
        // The wheel has only the low four bits, hence the limit of 7. Buttons 4 and 5 (0x18) move
        // up one place to 0x30: dz -1 with button 4 down gives 0x0f | 0x10 = 0x1f.
        ps2_enqueue(&s->common, (dz1 & 0x0f) | ((s->mouse_buttons & 0x18) << 1));
        break;
    default:
        break;
    }
    s->mouse_dx -= dx1;
    s->mouse_dy -= dy1;
    s->mouse_dz -= dz1;
}

// Packets until nothing is left to report, unless the mouse is polled or its queue nearly full.
// At least one goes out, so a change of buttons alone is reported too.
void ps2_mouse_flush_motion(PS2Mouse *s)
{
    // In remote mode the motion stays accumulated until AUX_POLL fetches a packet.
    if ((s->mouse_status & PS2_MOUSE_STATUS_REMOTE) || s->common.queue.count >= PS2_MOUSE_QUEUE_HIGH)
        return;
    do
        ps2_mouse_emit_packet(s);
    while (s->mouse_dx || s->mouse_dy || s->mouse_dz);
}

// The rate sequences 200, 100, 80 and 200, 200, 80 select the two wheel mice.
void ps2_mouse_detect_wheel(PS2Mouse *s, int rate)
{
    // The state remembers the rates seen so far: 1 after 200, 2 after 200, 100, and 3 after 200,
    // 200. A wrong third rate returns to 0 even when it is 200, so 200, 200, 200, 80 selects
    // nothing.
    switch (s->mouse_detect_state) {
    case 1:
        s->mouse_detect_state = rate == 100 ? 2 : rate == 200 ? 3 : 0;
        break;
    case 2:
        if (rate == 80)
            s->mouse_type = PS2_MOUSE_TYPE_IMPS2;
        s->mouse_detect_state = 0;
        break;
    case 3:
        if (rate == 80)
            s->mouse_type = PS2_MOUSE_TYPE_IMEX;
        s->mouse_detect_state = 0;
        break;
    default:
        s->mouse_detect_state = rate == 200 ? 1 : 0;
        break;
    }
}

// Clearing the status leaves the mouse disabled, in stream mode and at 1:1 scaling. The mouse type
// and the motion not yet reported are left alone, so a wheel mouse remains one after
// AUX_SET_DEFAULT.
void ps2_mouse_set_defaults(PS2Mouse *s)
{
    s->mouse_sample_rate = 100;
    s->mouse_resolution = 2;
    s->mouse_status = 0;
}

// Handles commands outside a pending parameter. The acknowledge is queued before any data, because
// the guest reads the reply in queue order.
void ps2_mouse_command(PS2Mouse *s, int cmd)
{
    PS2Common *c = &s->common;
    switch (cmd) {
    case AUX_SET_SCALE11:
        s->mouse_status &= ~PS2_MOUSE_STATUS_SCALE21;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_SET_SCALE21:
        s->mouse_status |= PS2_MOUSE_STATUS_SCALE21;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_SET_STREAM:
        s->mouse_status &= ~PS2_MOUSE_STATUS_REMOTE;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_SET_WRAP:
        s->mouse_wrap = 1;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_SET_REMOTE:
        s->mouse_status |= PS2_MOUSE_STATUS_REMOTE;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_GET_TYPE:
        ps2_enqueue(c, KBD_REPLY_ACK);
        ps2_enqueue(c, s->mouse_type);
        break;
    case AUX_SET_RES:
    case AUX_SET_SAMPLE:
        // The next byte is the value, and ps2_mouse_write_byte takes it before it looks for
        // commands.
        c->write_cmd = cmd;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_GET_SCALE:
        ps2_enqueue(c, KBD_REPLY_ACK);
        ps2_enqueue(c, s->mouse_status);
        ps2_enqueue(c, s->mouse_resolution);
        ps2_enqueue(c, s->mouse_sample_rate);
        break;
    case AUX_POLL:
        ps2_enqueue(c, KBD_REPLY_ACK);
        // A poll gives exactly one packet, even with no motion and with reporting disabled; motion
        // beyond its limits waits for the next poll.
        ps2_mouse_emit_packet(s);
        break;
    case AUX_ENABLE_DEV:
        s->mouse_status |= PS2_MOUSE_STATUS_ENABLED;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_DISABLE_DEV:
        s->mouse_status &= ~PS2_MOUSE_STATUS_ENABLED;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_SET_DEFAULT:
        ps2_mouse_set_defaults(s);
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case AUX_RESET:
        ps2_mouse_set_defaults(s);
        // The type goes back to standard before it is queued, so the reply is ACK, 0xaa, 0. The
        // guest must repeat the rate sequence to get the wheel again.
        s->mouse_type = PS2_MOUSE_TYPE_STANDARD;
        ps2_enqueue(c, KBD_REPLY_ACK);
        ps2_enqueue(c, KBD_REPLY_POR);
        ps2_enqueue(c, s->mouse_type);
        break;
    default:
        break;  // ignored: no reply, no change
    }
}

// Version 2 streams carry no scancode_set, so set 2 is assumed for them.
int ps2_kbd_post_load(void *opaque, int version_id)
{
    if (version_id == 2)
        static_cast<PS2Keyboard *>(opaque)->scancode_set = 2;
    return 0;
}

// A pending write_cmd is saved too, so a command split from its parameter by a save still
// completes. The callback and its argument are host pointers; the create functions supply them
// instead.
const StateField ps2_common_fields[] = {
    pcfield::i32("write_cmd", offsetof(PS2Common, write_cmd)),
    pcfield::i32("queue.rptr", offsetof(PS2Common, queue.rptr)),
    pcfield::i32("queue.wptr", offsetof(PS2Common, queue.wptr)),
    pcfield::i32("queue.count", offsetof(PS2Common, queue.count)),
    pcfield::buffer("queue.data", offsetof(PS2Common, queue.data), PS2_QUEUE_SIZE),
    {},
};

// Nests the shared queue state in both device tables. The description it points to is defined
// further down but declared in the header.
constexpr StateField ps2_common_struct(size_t offset)
{
    return {.name = "common", .offset = offset, .size = sizeof(PS2Common), .flags = FIELD_STRUCT,
            .sub = &vmstate_ps2_common};
}

const StateField ps2_keyboard_fields[] = {
    ps2_common_struct(offsetof(PS2Keyboard, common)),
    pcfield::i32("scan_enabled", offsetof(PS2Keyboard, scan_enabled)),
    pcfield::i32("translate", offsetof(PS2Keyboard, translate)),
    pcfield::scalar("scancode_set", offsetof(PS2Keyboard, scancode_set), 4, &vmstate_info_int32, 3),
    {},
};

// The detection state and unreported motion are saved, so a half-finished rate sequence or a
// pending movement carries on after a load. The handler entry is a host pointer and is left out.
const StateField ps2_mouse_fields[] = {
    ps2_common_struct(offsetof(PS2Mouse, common)),
    pcfield::u8("mouse_status", offsetof(PS2Mouse, mouse_status)),
    pcfield::u8("mouse_resolution", offsetof(PS2Mouse, mouse_resolution)),
    pcfield::u8("mouse_sample_rate", offsetof(PS2Mouse, mouse_sample_rate)),
    pcfield::u8("mouse_wrap", offsetof(PS2Mouse, mouse_wrap)),
    pcfield::u8("mouse_type", offsetof(PS2Mouse, mouse_type)),
    pcfield::u8("mouse_detect_state", offsetof(PS2Mouse, mouse_detect_state)),
    pcfield::i32("mouse_dx", offsetof(PS2Mouse, mouse_dx)),
    pcfield::i32("mouse_dy", offsetof(PS2Mouse, mouse_dy)),
    pcfield::i32("mouse_dz", offsetof(PS2Mouse, mouse_dz)),
    pcfield::u8("mouse_buttons", offsetof(PS2Mouse, mouse_buttons)),
    {},
};

}  // namespace

const StateDescription vmstate_ps2_common = {
    .name = "PS2 Common State",
    .version_id = 3,
    .minimum_version_id = 2,
    .minimum_version_id_old = 2,
    .post_load = ps2_common_post_load,
    .fields = ps2_common_fields,
};

const StateDescription vmstate_ps2_keyboard = {
    .name = "ps2kbd",
    .version_id = 3,
    .minimum_version_id = 2,
    .minimum_version_id_old = 2,
    .post_load = ps2_kbd_post_load,
    .fields = ps2_keyboard_fields,
};

const StateDescription vmstate_ps2_mouse = {
    .name = "ps2mouse",
    .version_id = 2,
    .minimum_version_id = 2,
    .minimum_version_id_old = 2,
    .fields = ps2_mouse_fields,
};

// ---- queue ----

void ps2_enqueue(PS2Common *s, int byte)
{
    PS2Queue *q = &s->queue;
    // Testing count, not the indices, is what allows all 256 slots to be used.
    if (q->count >= PS2_QUEUE_SIZE)
        return;
    q->data[q->wptr] = static_cast<uint8_t>(byte);
    q->wptr = (q->wptr + 1) % PS2_QUEUE_SIZE;
    q->count++;
    // Raised for each stored byte, even when the line is already high, and only after count
    // includes the byte.
    s->update_irq(s->update_arg, 1);
}

uint32_t ps2_dequeue(PS2Common *s)
{
    PS2Queue *q = &s->queue;
    // Adding the queue size before subtracting one keeps the index non-negative: rptr 0 gives slot
    // 255.
    if (q->count == 0)
        return q->data[(q->rptr + PS2_QUEUE_SIZE - 1) % PS2_QUEUE_SIZE];
    uint32_t value = q->data[q->rptr];
    q->rptr = (q->rptr + 1) % PS2_QUEUE_SIZE;
    // The count drops before the callbacks, so the second call reports only what remains: with one
    // byte queued the line goes low and stays low.
    q->count--;
    // Lower then raise, so the controller sees an edge for the next byte.
    s->update_irq(s->update_arg, 0);
    s->update_irq(s->update_arg, q->count != 0);
    return value;
}

// ---- keyboard ----

void ps2_kbd_put_scancode(void *opaque, int code)
{
    auto *s = static_cast<PS2Keyboard *>(opaque);
    // Converts for set 2 only when the controller doesn't translate. Codes from 0xe0 up pass
    // unchanged, which keeps prefix bytes intact.
    if (!s->translate && code < 0xe0 && s->scancode_set == 2) {
        // A set-1 release has bit 7 set, while set 2 puts 0xf0 before the make code: 0x9e becomes
        // 0xf0, 0x1c. The bit must be tested before the lookup replaces the code.
        if (code & 0x80)
            ps2_enqueue(&s->common, 0xf0);
        code = ps2_set1_to_set2[code & 0x7f];
    }
    ps2_enqueue(&s->common, code);
}

// A pending command claims the byte first, so a parameter is never taken for a command even when
// their values coincide.
void ps2_kbd_write_byte(PS2Keyboard *s, int byte)
{
    PS2Common *c = &s->common;
    switch (c->write_cmd) {
    case KBD_CMD_SET_LEDS:
    case KBD_CMD_SET_RATE:
        // The parameter is acknowledged and dropped, as neither LEDs nor typematic rate are
        // modelled.
        ps2_enqueue(c, KBD_REPLY_ACK);
        c->write_cmd = -1;
        return;
    case KBD_CMD_SCANCODE:
        if (byte == 0) {
            // The identifier goes out as a scancode would, converted or not.
            static constexpr int set_ids[4] = {-1, 0x43, 0x41, 0x3f};
            // The check also guards the table index: scancode_set is 0 after a system reset and
            // has no identifier. In set 2 without translation, 0x41 passes through the conversion
            // and is queued as 0x02.
            if (s->scancode_set >= 1 && s->scancode_set <= 3)
                ps2_kbd_put_scancode(s, set_ids[s->scancode_set]);
        } else {
            // A number above 3 is acknowledged but leaves the current set in force.
            if (byte >= 1 && byte <= 3)
                s->scancode_set = byte;
            ps2_enqueue(c, KBD_REPLY_ACK);
        }
        c->write_cmd = -1;
        return;
    default:
        break;
    }
    switch (byte) {
    case 0x05:
        ps2_enqueue(c, KBD_REPLY_RESEND);
        break;
    case KBD_CMD_SET_LEDS:
    case KBD_CMD_SCANCODE:
    case KBD_CMD_SET_RATE:
        c->write_cmd = byte;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case KBD_CMD_ECHO:
        ps2_enqueue(c, KBD_CMD_ECHO);
        break;
    case KBD_CMD_GET_ID:
        ps2_enqueue(c, KBD_REPLY_ACK);
        ps2_enqueue(c, KBD_REPLY_ID);
        // With translation on, the device itself supplies the translated form of the second byte,
        // just as it sends its scancodes unconverted.
        ps2_enqueue(c, s->translate ? 0x41 : 0x83);
        break;
    case KBD_CMD_ENABLE:
        s->scan_enabled = 1;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case KBD_CMD_RESET_DISABLE:
        s->scancode_set = 2;
        s->scan_enabled = 0;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case KBD_CMD_RESET_ENABLE:
        s->scancode_set = 2;
        s->scan_enabled = 1;
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    case KBD_CMD_RESET:
        // The translate flag belongs to the controller and survives this command, unlike in
        // ps2_kbd_reset.
        s->scan_enabled = 1;
        s->scancode_set = 2;
        ps2_enqueue(c, KBD_REPLY_ACK);
        ps2_enqueue(c, KBD_REPLY_POR);
        break;
    default:
        ps2_enqueue(c, KBD_REPLY_ACK);
        break;
    }
}

void ps2_kbd_set_translation(PS2Keyboard *s, int flag) { s->translate = flag; }

// Set 0 makes ps2_kbd_put_scancode pass set-1 codes through until a command selects a set.
// Translation is cleared as well, so the controller has to set it again.
void ps2_kbd_reset(void *opaque)
{
    auto *s = static_cast<PS2Keyboard *>(opaque);
    ps2_common_reset(&s->common);
    s->scan_enabled = 0;
    s->translate = 0;
    s->scancode_set = 0;
}

PS2Keyboard *ps2_kbd_create(PS2UpdateIrq update_irq, void *update_arg)
{
    auto *s = static_cast<PS2Keyboard *>(mem_alloc_zeroed(sizeof(PS2Keyboard)));
    // The callback is stored before the input and reset handlers are registered, since both end up
    // calling it.
    s->common.update_irq = update_irq;
    s->common.update_arg = update_arg;
    s->common.write_cmd = -1;
    s->scancode_set = 2;
    vmstate_register_description(0, &vmstate_ps2_keyboard, s);
    input_set_keyboard_handler(ps2_kbd_put_scancode, s);
    reset_handler_add(ps2_kbd_reset, s);
    return s;
}

// ---- mouse ----

void ps2_mouse_input_event(void *opaque, int dx, int dy, int dz, int buttons)
{
    auto *s = static_cast<PS2Mouse *>(opaque);
    // Motion is dropped, not accumulated, while reporting is disabled, so enabling the mouse
    // doesn't release a stale jump.
    if (!(s->mouse_status & PS2_MOUSE_STATUS_ENABLED))
        return;
    s->mouse_dx += dx;
    // The host counts down as positive and the PS/2 packet counts up, so the sign flips here.
    s->mouse_dy -= dy;
    s->mouse_dz += dz;
    // The flush sends at least one packet, so an event that changes nothing has to stop here.
    if (!s->mouse_dx && !s->mouse_dy && !s->mouse_dz && s->mouse_buttons == buttons)
        return;
    // Stored before the flush because the packets carry the buttons.
    s->mouse_buttons = static_cast<uint8_t>(buttons);
    ps2_mouse_flush_motion(s);
}

// Takes the normal input path, so it does nothing while the mouse is disabled, and it reports held
// buttons as released.
void ps2_mouse_nudge(PS2Mouse *s)
{
    ps2_mouse_input_event(s, 1, 0, 0, 0);
}

void ps2_mouse_write_byte(PS2Mouse *s, int byte)
{
    PS2Common *c = &s->common;
    switch (c->write_cmd) {
    case AUX_SET_RES:
        s->mouse_resolution = static_cast<uint8_t>(byte);
        ps2_enqueue(c, KBD_REPLY_ACK);
        c->write_cmd = -1;
        return;
    case AUX_SET_SAMPLE:
        s->mouse_sample_rate = static_cast<uint8_t>(byte);
        // Only sample rates feed the wheel detection; other commands in between don't disturb its
        // state.
        ps2_mouse_detect_wheel(s, byte);
        ps2_enqueue(c, KBD_REPLY_ACK);
        c->write_cmd = -1;
        return;
    default:
        break;
    }
    // Wrap mode echoes bytes back except 0xec, which ends it, and 0xff, which resets. A command
    // such as AUX_SET_RES is echoed too and never becomes pending.
    if (s->mouse_wrap) {
        if (byte == AUX_RESET_WRAP) {
            s->mouse_wrap = 0;
            ps2_enqueue(c, KBD_REPLY_ACK);
        } else if (byte == AUX_RESET) {
            ps2_mouse_command(s, byte);
        } else {
            ps2_enqueue(c, byte);
        }
        return;
    }
    ps2_mouse_command(s, byte);
}

// A system reset zeroes the rate and resolution, while the guest's AUX_RESET loads 100 and 2
// through ps2_mouse_set_defaults.
void ps2_mouse_reset(void *opaque)
{
    auto *s = static_cast<PS2Mouse *>(opaque);
    ps2_common_reset(&s->common);
    s->mouse_status = 0;
    s->mouse_resolution = 0;
    s->mouse_sample_rate = 0;
    s->mouse_wrap = 0;
    s->mouse_type = 0;
    s->mouse_detect_state = 0;
    s->mouse_dx = s->mouse_dy = s->mouse_dz = 0;
    s->mouse_buttons = 0;
}

PS2Mouse *ps2_mouse_create(PS2UpdateIrq update_irq, void *update_arg)
{
    auto *s = static_cast<PS2Mouse *>(mem_alloc_zeroed(sizeof(PS2Mouse)));
    s->common.update_irq = update_irq;
    s->common.update_arg = update_arg;
    s->common.write_cmd = -1;
    vmstate_register_description(0, &vmstate_ps2_mouse, s);
    s->entry = input_add_mouse_handler(ps2_mouse_input_event, s, 0, "ORVA PS/2 Mouse");
    reset_handler_add(ps2_mouse_reset, s);
    return s;
}
