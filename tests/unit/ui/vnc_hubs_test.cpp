// Two VNC displays, each on a hub of its own: each hub leads to its own server, so a resize or
// an update of one display reaches that display's server and no other.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cutils.h"
#include "core/settings.h"
#include "core/timer.h"
#include "ui/display.h"
#include "ui/vnc-int.h"
#include "ui/vnc.h"

namespace {

// Checks that VNC servers are found through their hub when more than one exists. Two hubs each get
// a server, a third has only a plain listener, and lookups, resizes and one update are then tried.
// The servers' guest surfaces and dirty maps show which of them a call reached. The global
// vnc_server names only the server set up last, so each pointer is saved right after its setup.
bool any_dirty(const VncServer *vd)
{
    for (const auto &row : vd->guest_dirty)
        for (uint32_t word : row)
            if (word)
                return true;
    return false;
}

// Frees the pixel data of the server's own surface, but only the struct of the guest's; here the
// guest pixels live in the test's vectors.
void server_free(VncServer *vd)
{
    if (vd->server)
        mem_free(vd->server->data);
    mem_free(vd->server);
    mem_free(vd->guest);
    vd->server = vd->guest = nullptr;
}

TEST(VncHubs, TwoDisplaysEachFindTheirOwnServer)
{
    clocks_init();
    settings.data_dir = ORVA_BUILD_DIR "/share/orva";
    DisplayHub a{}, b{}, other{};
    for (DisplayHub *hub : {&a, &b, &other})
        hub->allocator = &default_surface_allocator;
    vnc_display_setup(&a);
    VncServer *server_a = vnc_server;
    vnc_display_setup(&b);
    VncServer *server_b = vnc_server;
    ASSERT_NE(server_a, server_b);
    // A hub with another front-end's listener only.
    DisplayListener sdl_like{};
    sdl_like.update = [](DisplayHub *, int, int, int, int) {};
    sdl_like.resize = [](DisplayHub *) {};
    display_listener_register(&other, &sdl_like);

    const struct {
        const char *what;
        DisplayHub *hub;
        VncServer *server;
    } cases[] = {
        {"first display", &a, server_a},
        {"second display", &b, server_b},
        {"no hub: the server set up last", nullptr, server_b},
        {"hub without a VNC display", &other, nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vnc_server_of(c.hub), c.server) << c.what;

    std::vector<uint8_t> pixels_a(64 * 32 * 4), pixels_b(16 * 8 * 4);
    a.surface = surface_create_from_data(64, 32, 32, 64 * 4, pixels_a.data());
    b.surface = surface_create_from_data(16, 8, 32, 16 * 4, pixels_b.data());
    display_resize(&a);
    display_resize(&b);
    ASSERT_TRUE(server_a->guest && server_b->guest);
    EXPECT_EQ(server_a->guest->width, 64);
    EXPECT_EQ(server_a->guest->height, 32);
    EXPECT_EQ(server_b->guest->width, 16);
    EXPECT_EQ(server_b->guest->height, 8);

    // Both maps are emptied so that only the update below can account for a set bit.
    memset(server_a->guest_dirty, 0, sizeof(VncDirtyMap));
    memset(server_b->guest_dirty, 0, sizeof(VncDirtyMap));
    display_update(&a, 16, 2, 16, 1);
    EXPECT_TRUE(vnc_get_bit(server_a->guest_dirty[2], 1));
    EXPECT_FALSE(any_dirty(server_b));

    server_free(server_a);
    server_free(server_b);
    vnc_server = nullptr;
    default_surface_allocator.free(a.surface);
    default_surface_allocator.free(b.surface);
}

} // namespace
