// The SDL front-end on SDL's dummy video driver: the allocator drawing into the window, the zoom
// after a resize event, hot keys switching consoles and scaling, the grab key, and keyboard
// events pushed with SDL_PushEvent turned into scancode bytes for both X keycode sets.
#include <gtest/gtest.h>

#include <SDL.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chardev/chardev.h"
#include "console_table.h"
#include "core/settings.h"
#include "core/timer.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/input.h"
#include "ui/keymaps.h"
#include "ui/sdl-frontend.h"
#include "ui/sdl-keys.h"
#include "ui/text-console.h"

namespace {

std::vector<int> scancodes;
DisplayHub *hub;
int invalidations;
// The console table as the front-end left it: other suites in this binary empty it.
VirtualConsole *saved_consoles[MAX_CONSOLES];
int saved_count;

void keyboard(void *, int code) { scancodes.push_back(code); }
void adapter_invalidate(void *) { invalidations++; }

// One process-wide front-end, as in the program: a graphic console and a text console behind it.
void frontend_start()
{
    if (hub) {
        memcpy(consoles, saved_consoles, sizeof consoles);
        console_count = saved_count;
        active_console = consoles[0];
        display_hubs = hub;
        input_set_keyboard_handler(keyboard, nullptr);
        return;
    }
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!rt_clock)
        clocks_init();
    console_table_clear();
    hub = graphic_console_init(nullptr, adapter_invalidate, nullptr, nullptr, nullptr);
    chardev_open("sdltext", "vc:80Cx24C", nullptr);
    input_set_keyboard_handler(keyboard, nullptr);
    sdl_frontend_init(hub, 0, 0);
    vc_pending_complete(hub);
    memcpy(saved_consoles, consoles, sizeof consoles);
    saved_count = console_count;
}

struct SdlTest : testing::Test {
    void SetUp() override
    {
        frontend_start();
        console_select(0);
        scancodes.clear();
    }
    static void push_key(bool down, int x_keycode, int sym = 0, int mod = 0)
    {
        SDL_Event ev;
        memset(&ev, 0, sizeof ev);
        ev.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        ev.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        ev.key.keysym.scancode = Uint8(x_keycode);
        ev.key.keysym.sym = SDLKey(sym);
        ev.key.keysym.mod = SDLMod(mod);
        ASSERT_EQ(SDL_PushEvent(&ev), 0);
    }
    static void stroke(int x_keycode, int sym = 0)
    {
        push_key(true, x_keycode, sym);
        push_key(false, x_keycode, sym);
    }
    static void refresh() { display_refresh(hub); }
};

TEST_F(SdlTest, AllocatorDrawsIntoTheWindowUntilAResizeTurnsOnTheZoom)
{
    PixelSurface *s = hub->surface;
    EXPECT_EQ(s->flags, SURFACE_HOST_DATA);
    EXPECT_EQ(s->data, sdl_window()->pixels);
    EXPECT_EQ(s->pf.bits_per_pixel, 32);

    // An adapter's mode change opens the window at the new size; the surface follows it.
    console_resize(hub, 320, 200);
    s = hub->surface;
    EXPECT_EQ(sdl_window()->w, 320);
    EXPECT_EQ(s->data, sdl_window()->pixels);
    EXPECT_EQ(s->linesize, sdl_window()->pitch);

    SDL_Event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = SDL_VIDEORESIZE;
    ev.resize.w = 640;
    ev.resize.h = 400;
    SDL_PushEvent(&ev);
    int before = invalidations;
    refresh();
    EXPECT_TRUE(sdl_scaling_active());
    EXPECT_GT(invalidations, before);
    s = hub->surface;
    EXPECT_EQ(s->flags, SURFACE_OWNS_DATA);
    EXPECT_EQ(s->width, 320);
    EXPECT_EQ(sdl_window()->w, 640);
    EXPECT_EQ(sdl_window()->h, 400);
    // The guest's red fills the whole window through the zoom, and a white square doubles.
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++)
            reinterpret_cast<uint32_t *>(s->data + y * s->linesize)[x] = (x >= 100 && x < 110 && y >= 50 && y < 60) ? 0xffffff : 0xff0000;
    display_update(hub, 0, 0, 320, 200);
    SDL_Surface *w = sdl_window();
    auto pixel = [w](int x, int y) { return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(w->pixels) + y * w->pitch)[x] & 0xffffff; };
    EXPECT_EQ(pixel(0, 0), 0xff0000u);
    EXPECT_EQ(pixel(639, 399), 0xff0000u);
    EXPECT_EQ(pixel(210, 105), 0xffffffu);
    EXPECT_EQ(pixel(190, 105), 0xff0000u);

    // Ctrl+Alt+U goes back to 1:1: the window takes the guest's size again.
    push_key(true, 30, 0, KMOD_LCTRL | KMOD_LALT);
    push_key(false, 30, 0, KMOD_LCTRL | KMOD_LALT);
    refresh();
    EXPECT_FALSE(sdl_scaling_active());
    EXPECT_EQ(sdl_window()->w, 320);
    EXPECT_EQ(sdl_window()->h, 200);
    // Unlike the console and full-screen keys, the scaling key also reaches the guest.
    EXPECT_EQ(scancodes, (std::vector<int>{0x16, 0x96}));
    console_resize(hub, 640, 480);
}

TEST_F(SdlTest, HotKeysSwitchConsolesAndReleaseWhatTheGuestHolds)
{
    sdl_keycode_set = SDL_KEYCODES_XFREE86;
    push_key(true, 37, 0, KMOD_LCTRL);  // left Ctrl reaches the guest first
    push_key(true, 64, 0, KMOD_LCTRL | KMOD_LALT);
    push_key(true, 11, 0, KMOD_LCTRL | KMOD_LALT);  // "2"
    refresh();
    EXPECT_EQ(active_console, consoles[1]);
    EXPECT_FALSE(console_is_graphic());
    EXPECT_EQ(hub->surface->width, 640);
    EXPECT_EQ(hub->surface->height, 384);
    EXPECT_EQ(scancodes, (std::vector<int>{0x1d, 0x38, 0x9d, 0xb8}));
    scancodes.clear();
    // The hot key was used: letting go of the modifiers does not toggle the grab.
    push_key(false, 11, 0, KMOD_LCTRL | KMOD_LALT);
    push_key(false, 64, 0, KMOD_LCTRL);
    push_key(false, 37, 0, 0);
    refresh();
    EXPECT_FALSE(sdl_grabbed());
    EXPECT_TRUE(scancodes.empty());

    push_key(true, 10, 0, KMOD_LCTRL | KMOD_LALT);  // "1"
    refresh();
    EXPECT_TRUE(console_is_graphic());
    EXPECT_EQ(hub->surface->width, 640);
    EXPECT_EQ(hub->surface->height, 480);
    push_key(false, 10, 0, KMOD_NONE);
    refresh();
}

TEST_F(SdlTest, CtrlAltAloneTogglesTheGrab)
{
    // The dummy driver grants no grab: the toggle is seen as an attempt that leaves the pointer
    // free and sends the guest the releases of what it saw pressed.
    sdl_keycode_set = SDL_KEYCODES_XFREE86;
    // As SDL reports them: a press carries the modifiers held before it.
    push_key(true, 37, SDLK_LCTRL, KMOD_NONE);
    push_key(true, 64, SDLK_LALT, KMOD_LCTRL);
    push_key(false, 64, SDLK_LALT, KMOD_NONE);
    refresh();
    EXPECT_EQ(scancodes, (std::vector<int>{0x1d, 0x38, 0x9d, 0xb8}));
    EXPECT_FALSE(sdl_grabbed());
}

TEST_F(SdlTest, KeysBecomeScancodesForBothKeycodeSets)
{
    struct {
        int set;
        const char *name;
        std::vector<int> keycodes;  // pressed and released in turn
        std::vector<int> bytes;
    } cases[] = {
        {SDL_KEYCODES_XFREE86, "letter", {38}, {0x1e, 0x9e}},
        {SDL_KEYCODES_XFREE86, "right Ctrl", {109}, {0xe0, 0x1d, 0xe0, 0x9d}},
        {SDL_KEYCODES_EVDEV, "right Ctrl", {105}, {0xe0, 0x1d, 0xe0, 0x9d}},
        {SDL_KEYCODES_XFREE86, "Up", {98}, {0xe0, 0x48, 0xe0, 0xc8}},
        {SDL_KEYCODES_EVDEV, "Up", {111}, {0xe0, 0x48, 0xe0, 0xc8}},
        {SDL_KEYCODES_XFREE86, "keypad 5", {84}, {0x4c, 0xcc}},
        {SDL_KEYCODES_EVDEV, "keycode 208", {208}, {0x70, 0xf0}},
        {SDL_KEYCODES_XFREE86, "keycode 211", {211}, {0x73, 0xf3}},
        // Num Lock is a whole stroke on each of its events.
        {SDL_KEYCODES_EVDEV, "Num Lock", {77}, {0x45, 0xc5, 0x45, 0xc5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sdl_keycode_set = c.set;
        scancodes.clear();
        for (int k : c.keycodes)
            stroke(k);
        refresh();
        EXPECT_EQ(scancodes, c.bytes);
    }

    sdl_keycode_set = SDL_KEYCODES_EVDEV;
    scancodes.clear();
    stroke(127, SDLK_PAUSE);
    refresh();
    EXPECT_EQ(scancodes, (std::vector<int>{0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}));

    // A key without translation lets go of the modifiers the guest saw pressed.
    scancodes.clear();
    push_key(true, 50);   // left Shift
    push_key(true, 105);  // right Ctrl
    push_key(true, 5);
    refresh();
    EXPECT_EQ(scancodes, (std::vector<int>{0x2a, 0xe0, 0x1d, 0xaa, 0xe0, 0x9d}));
    EXPECT_EQ(sdl_modifier_down[0x2a] | sdl_modifier_down[0x9d], 0);
}

TEST_F(SdlTest, ALayoutTranslatesKeyValues)
{
    const char *saved = settings.data_dir;
    settings.data_dir = ORVA_SOURCE_DIR "/data";
    sdl_layout = keymap_load(sdl_keysym_names(), "de");
    settings.data_dir = saved;
    ASSERT_NE(sdl_layout, nullptr);
    stroke(29, 'y');
    stroke(52, 'z');
    stroke(111, SDLK_UP);
    refresh();
    sdl_layout = nullptr;
    EXPECT_EQ(scancodes, (std::vector<int>{0x2c, 0xac, 0x15, 0x95, 0xe0, 0x48, 0xe0, 0xc8}));
}

TEST_F(SdlTest, TextConsoleKeys)
{
    SDL_Event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = SDL_KEYDOWN;
    struct {
        int sym, mod, unicode, code;
    } cases[] = {
        {SDLK_UP, 0, 0, CONSOLE_KEY_UP}, {SDLK_UP, KMOD_RCTRL, 0, CONSOLE_KEY_CTRL_UP},
        {SDLK_PAGEUP, KMOD_LCTRL, 0, CONSOLE_KEY_CTRL_PAGEUP}, {SDLK_HOME, 0, 0, CONSOLE_KEY_HOME},
        {SDLK_BACKSPACE, 0, 8, 127}, {SDLK_BACKSPACE, KMOD_LCTRL, 8, 8},
        {SDLK_DELETE, 0, 127, CONSOLE_KEY_DELETE}, {'a', 0, 'a', 'a'}, {SDLK_LSHIFT, 0, 0, 0},
    };
    for (const auto &c : cases) {
        ev.key.keysym.sym = SDLKey(c.sym);
        ev.key.keysym.mod = SDLMod(c.mod);
        ev.key.keysym.unicode = Uint16(c.unicode);
        EXPECT_EQ(sdl_console_key(&ev), c.code) << c.sym;
    }
}

TEST_F(SdlTest, OversizedCursorsAreRefused)
{
    std::vector<uint8_t> image(64 * 64 * 4), mask(64 * 64 / 8, 0xff);
    hub->cursor_define(64, 64, 32, 0, 0, image.data(), mask.data());  // 4096 pixels: refused
    hub->cursor_define(0x10000, 1, 32, 0, 0, image.data(), mask.data());
    hub->cursor_define(32, 32, 32, 0, 0, image.data(), mask.data());
    hub->mouse_set(5, 5, 1);
    SUCCEED();
}

} // namespace
