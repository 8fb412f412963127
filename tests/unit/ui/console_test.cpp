// The display hub's layouts, registration, allocator and fan-out, and the console table: ordering, the limit
// of 12, selection, resizing and screen dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_table.h"
#include "core/cutils.h"
#include "ui/console.h"
#include "ui/display.h"

namespace {

// Drives the display hub and the console table through their functions and checks the globals,
// surfaces and callbacks that result. Consoles live in process-wide state, so the fixture empties
// the table and the dump log before its tests, and the helpers then fill slots with graphic and
// text consoles. Both helpers pass their tag as the opaque pointer, which the dump callback turns
// into a "tag:filename" entry, so a test can tell which console was asked. The last test works on
// the hub list without the fixture and puts the list head back itself.
struct ConsoleTest : testing::Test {
    void SetUp() override
    {
        console_table_clear();
        dumps.clear();
    }
    // Static because the dump hook is a plain function pointer and has no fixture object to reach;
    // it therefore outlives a test and is cleared in SetUp.
    static inline std::vector<std::string> dumps;
    static void dump(void *opaque, const char *name) { dumps.push_back(std::string(static_cast<const char *>(opaque)) + ":" + name); }
    static DisplayHub *graphic(const char *tag) { return graphic_console_init(nullptr, nullptr, dump, nullptr, const_cast<char *>(tag)); }
    // The caller supplies the hub, so text consoles can share the one a graphic console created.
    static VirtualConsole *text(DisplayHub *hub, const char *tag)
    {
        auto *c = mem_new_zeroed<VirtualConsole>();
        c->type = TEXT_CONSOLE;
        c->hub = hub;
        c->hw_screen_dump = dump;
        c->hw_opaque = const_cast<char *>(tag);
        EXPECT_TRUE(console_text_add(c));
        return c;
    }
};

TEST_F(ConsoleTest, PixelLayouts)
{
    PixelLayout p32 = pixel_layout_default(32);
    EXPECT_EQ(p32.depth, 24);
    EXPECT_EQ(p32.bytes_per_pixel, 4);
    EXPECT_EQ(p32.ashift, 24);
    // The alpha shift is 24 but the mask is 0: the top byte of a 32-bit pixel holds no colour,
    // which is why the depth is 24.
    EXPECT_EQ(p32.amask, 0u);
    EXPECT_EQ(p32.rshift, 16);
    PixelLayout p16 = pixel_layout_default(16);
    EXPECT_EQ(p16.rmask, 0xf800u);
    // Green has six bits in the 5-6-5 layout, hence 2^6 - 1 = 63.
    EXPECT_EQ(p16.gmax, 63);
    PixelLayout p8 = pixel_layout_default(8);
    EXPECT_EQ(p8.bytes_per_pixel, 1);
    EXPECT_EQ(p8.depth, 8);
    EXPECT_EQ(p8.rmask | p8.gmask | p8.bmask, 0u);
    PixelLayout b32 = pixel_layout_bgr(32);
    EXPECT_EQ(b32.rmask, 0x0000ff00u);
    EXPECT_EQ(b32.bshift, 24);
    // With no spare byte, blue sits in bits 16-23; in the 32-bit form it sits at bit 24 and the
    // low byte is the unused one.
    EXPECT_EQ(pixel_layout_bgr(24).bmask, 0xff0000u);
}

TEST_F(ConsoleTest, ResizingASurfaceOverForeignMemoryLeavesThatMemoryAlone)
{
    // 64 pixels of 4 bytes make a 256-byte line, times 8 lines; the 0x5a fill makes a stray write
    // or clear visible.
    std::vector<uint8_t> vram(64 * 4 * 8, 0x5a);
    PixelSurface *s = surface_create_from_data(64, 8, 32, 256, vram.data());
    EXPECT_TRUE(surface_is_shared(s));
    // Resizing returns the surface to use from here on. It gets memory of its own, with lines of
    // 16 * 4 = 64 bytes.
    s = default_surface_allocator.resize(s, 16, 4);
    EXPECT_NE(s->data, vram.data());
    EXPECT_EQ(s->flags, SURFACE_OWNS_DATA);
    EXPECT_EQ(s->linesize, 64);
    EXPECT_EQ(vram[0], 0x5a);
    // Releases the surface's own buffer; the first one still belongs to the vector.
    default_surface_allocator.free(s);
    EXPECT_EQ(vram[0], 0x5a);
}

TEST_F(ConsoleTest, CopyReachesListenersOnlyWhileAGraphicConsoleIsShown)
{
    struct Seen {
        std::vector<std::string> calls;
    } seen;
    DisplayListener plain{}, copier{};
    // The hooks are plain function pointers, so these lambdas capture nothing and find the
    // recorder through the hub's opaque pointer.
    plain.update = [](DisplayHub *h, int x, int y, int w, int hh) {
        static_cast<Seen *>(h->opaque)->calls.push_back("update " + std::to_string(x) + "," + std::to_string(y) + " " +
                                                       std::to_string(w) + "x" + std::to_string(hh));
    };
    plain.resize = [](DisplayHub *) {};
    copier = plain;
    copier.copy = [](DisplayHub *h, int, int, int, int, int, int) { static_cast<Seen *>(h->opaque)->calls.push_back("copy"); };
    DisplayHub *hub = graphic("vga");
    hub->opaque = &seen;
    display_listener_register(hub, &plain);
    display_listener_register(hub, &copier);
    display_copy_rect(hub, 0, 0, 10, 20, 30, 40);
    // A listener with a copy hook gets the copy and no update, although it has both hooks. One
    // without gets an update of the destination, 30x40 at 10,20, not of the source.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"copy", "update 10,20 30x40"}));
    text(hub, "vc");
    console_select(1);
    // Cleared after the switch, so that only calls made by the next copy count.
    seen.calls.clear();
    display_copy_rect(hub, 0, 0, 10, 20, 30, 40);
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(ConsoleTest, RefreshIntervalIsTheShortestBelowThirtyMilliseconds)
{
    DisplayHub hub{};
    DisplayListener a{}, b{};
    display_listener_register(&hub, &a);
    display_listener_register(&hub, &b);
    struct {
        // An interval of 0 means no wish and is skipped: 10 and 0 give 10. The result is capped at
        // 30, so 50 and 0 give 30.
        uint64_t a, b, expect;
    } cases[] = {{50, 0, 30}, {10, 0, 10}, {0, 0, 30}, {20, 5, 5}};
    for (auto &c : cases) {
        // Changed after registration, so the hub has to read the interval through the registered
        // listener at each query.
        a.interval = c.a;
        b.interval = c.b;
        EXPECT_EQ(display_refresh_interval(&hub), c.expect) << c.a << " " << c.b;
    }
}

TEST_F(ConsoleTest, GraphicConsolesComeFirstAndATwelfthIsTheLast)
{
    DisplayHub *shared = graphic("g0");
    VirtualConsole *t1 = text(shared, "t1");
    VirtualConsole *t2 = text(shared, "t2");
    EXPECT_EQ(active_console, consoles[0]);
    DisplayHub *g1 = graphic("g1");
    ASSERT_NE(g1, nullptr);
    // The new graphic console goes behind the last graphic one and pushes the text consoles up:
    // g0, t1, t2 becomes g0, g1, t1, t2.
    EXPECT_EQ(consoles[1]->hub, g1);
    EXPECT_EQ(consoles[2], t1);
    EXPECT_EQ(consoles[3], t2);
    EXPECT_EQ(g1->surface->width, 640);
    EXPECT_EQ(g1->surface->height, 480);
    // The assertion also ends the loop: a refused console would leave the count unchanged and the
    // loop would not finish.
    while (console_count < MAX_CONSOLES)
        ASSERT_NE(graphic("more"), nullptr);
    VirtualConsole *saved[MAX_CONSOLES];
    // A copy of the slots shows whether a refused console moved entries before it was turned away.
    memcpy(saved, consoles, sizeof saved);
    EXPECT_EQ(graphic("thirteenth"), nullptr);
    EXPECT_EQ(console_count, MAX_CONSOLES);
    EXPECT_EQ(memcmp(saved, consoles, sizeof saved), 0);
    EXPECT_FALSE(console_text_add(mem_new_zeroed<VirtualConsole>()));
}

TEST_F(ConsoleTest, AGraphicConsoleAfterTwoTextConsolesTakesSlotZeroAndTheScreen)
{
    DisplayHub hub{};
    // This hub is built by hand rather than by graphic_console_init, so it needs its allocator and
    // surface set here.
    hub.allocator = &default_surface_allocator;
    hub.surface = default_surface_allocator.create(80, 25);
    VirtualConsole *t1 = text(&hub, "t1");
    text(&hub, "t2");
    EXPECT_EQ(active_console, t1);
    DisplayHub *g = graphic("g");
    EXPECT_EQ(consoles[0]->hub, g);
    EXPECT_EQ(consoles[1], t1);
    EXPECT_EQ(console_count, 3);
    EXPECT_EQ(active_console, consoles[0]);
    EXPECT_TRUE(console_is_graphic());
    EXPECT_TRUE(console_is_fixed_size());
}

TEST_F(ConsoleTest, SelectionSavesAndRestoresPixelSizes)
{
    DisplayHub *hub = graphic("g");
    VirtualConsole *g = consoles[0];
    VirtualConsole *t = text(hub, "t");
    t->g_width = 320, t->g_height = 200;
    console_resize(hub, 800, 600);
    EXPECT_EQ(hub->surface->width, 800);
    EXPECT_EQ(g->g_width, 800);
    // An empty slot only records the shown console's size.
    hub->surface = hub->allocator->resize(hub->surface, 1024, 768);
    console_select(5);
    EXPECT_EQ(active_console, g);
    // The surface was resized behind the console's back, so g still held 800 until the selection
    // saved 1024 from the surface.
    EXPECT_EQ(g->g_width, 1024);
    EXPECT_EQ(hub->surface->width, 1024);
    console_select(1);
    EXPECT_EQ(active_console, t);
    EXPECT_EQ(hub->surface->width, 320);
    EXPECT_FALSE(console_is_graphic());
    EXPECT_FALSE(console_is_fixed_size());
    // Resizing while a text console is shown only records the adapter's wish.
    console_resize(hub, 640, 400);
    // The 640x400 goes into the hidden graphic console, replacing its saved 1024x768, and takes
    // effect when slot 0 is selected again.
    EXPECT_EQ(hub->surface->width, 320);
    console_select(0);
    EXPECT_EQ(hub->surface->width, 640);
    EXPECT_EQ(hub->surface->height, 400);
    // Slots run from 0 to 11, so 12 is out of range and changes nothing.
    console_select(12);
    EXPECT_EQ(active_console, g);
}

TEST_F(ConsoleTest, ScreenDumpsAreOfConsoleZero)
{
    DisplayHub *hub = graphic("vga");
    VirtualConsole *t = text(hub, "vc");
    console_select(1);
    console_screen_dump("/tmp/x.ppm");
    // The text console has the same hook under the tag "vc", so a dump of the wrong console would
    // show in the prefix.
    EXPECT_EQ(dumps, (std::vector<std::string>{"vga:/tmp/x.ppm"}));
    EXPECT_EQ(active_console, t);
}

// Has an address of its own but makes surfaces with the default allocator, so that allocator can
// free them.
PixelSurface *other_create(int w, int h)
{
    return default_surface_allocator.create(w, h);
}

TEST(DisplayHubs, RegistrationOrderAndAllocatorInstall)
{
    SurfaceAllocator first = default_surface_allocator, second = default_surface_allocator;
    first.create = other_create;
    DisplayHub a{}, b{};
    a.allocator = b.allocator = &default_surface_allocator;
    a.surface = default_surface_allocator.create(640, 480);
    // The hubs below are on the stack; without restoring the head, the global list would point at
    // dead objects after the test.
    DisplayHub *saved = display_hubs;
    display_hubs = nullptr;
    display_hub_register(&a);
    display_hub_register(&b);
    EXPECT_EQ(display_hubs, &a);
    EXPECT_EQ(a.next, &b);
    // The return value is the allocator in force, so success means getting back the one passed in.
    // The surface keeps its size and is made anew by it.
    EXPECT_EQ(display_allocator_install(&a, &first), &first);
    ASSERT_NE(a.surface, nullptr);
    EXPECT_EQ(a.surface->width, 640);
    EXPECT_EQ(a.surface->linesize, 640 * 4);
    // A second allocator finds the hub taken and changes nothing.
    PixelSurface *surface = a.surface;
    EXPECT_EQ(display_allocator_install(&a, &second), &first);
    EXPECT_EQ(a.surface, surface);
    EXPECT_EQ(a.allocator, &first);
    default_surface_allocator.free(a.surface);
    display_hubs = saved;
}

} // namespace
