// Input hooks (keyboard, pointing devices) and the balloon hook.
#include "ui/input.h"

#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "json/olist.h"
#include "monitor/monitor-io.h"

int graphic_rotate;
int graphic_width = 800;

static KeyboardOperation keyboard_op;
static void *keyboard_opaque;
static MouseHandlerEntry *mouse_handlers;   // registration order
static MouseHandlerEntry *mouse_current;
static BalloonOperation balloon_op;
static void *balloon_opaque;

void input_set_keyboard_handler(KeyboardOperation op, void *opaque)
{
    keyboard_op = op;
    keyboard_opaque = opaque;
}

void input_put_scancode(int keycode)
{
    if (keyboard_op)
        keyboard_op(keyboard_opaque, keycode);
}

MouseHandlerEntry *input_add_mouse_handler(MouseOperation op, void *opaque, int absolute, const char *name)
{
    auto *e = static_cast<MouseHandlerEntry *>(mem_alloc_zeroed(sizeof(MouseHandlerEntry)));
    e->op = op;
    e->opaque = opaque;
    e->absolute = absolute;
    e->name = str_dup(name);
    MouseHandlerEntry **pe = &mouse_handlers;
    while (*pe)
        pe = &(*pe)->next;
    *pe = e;
    mouse_current = e;
    return e;
}

void input_remove_mouse_handler(MouseHandlerEntry *entry)
{
    if (!entry)
        return;
    MouseHandlerEntry *prev = nullptr;
    MouseHandlerEntry **pe = &mouse_handlers;
    while (*pe && *pe != entry) {
        prev = *pe;
        pe = &(*pe)->next;
    }
    if (!*pe)
        return;
    *pe = entry->next;
    if (mouse_current == entry)
        mouse_current = prev ? prev : entry->next;
    mem_free(entry->name);
    mem_free(entry);
}

void input_put_mouse_event(int dx, int dy, int dz, int buttons)
{
    MouseHandlerEntry *e = mouse_current;
    if (!e || !e->op)
        return;
    if (graphic_rotate) {
        int width = e->absolute ? 0x7fff : graphic_width - 1;
        e->op(e->opaque, width - dy, dx, dz, buttons);
    } else {
        e->op(e->opaque, dx, dy, dz, buttons);
    }
}

int input_mouse_is_absolute() { return mouse_current ? mouse_current->absolute : 0; }

MouseHandlerEntry *input_current_mouse() { return mouse_current; }

int input_mouse_set(int index, const char **msg)
{
    if (!mouse_handlers) {
        *msg = "No mouse devices connected\n";
        return -1;
    }
    int i = 0;
    for (MouseHandlerEntry *e = mouse_handlers; e; e = e->next, i++) {
        if (i == index) {
            mouse_current = e;
            return 0;
        }
    }
    *msg = "Mouse at given index not found\n";
    return -1;
}

OObject *input_mice_info()
{
    OList *list = olist_create();
    int index = 0;
    for (MouseHandlerEntry *e = mouse_handlers; e; e = e->next, index++) {
        OObject *d = json_parse_formatted("{ 'name': %s, 'index': %d, 'current': %i }", e->name, index,
                                          e == mouse_current);
        olist_append_obj(list, d);
    }
    return oobject_of(list);
}

void input_mice_info_print(OObject *obj, void (*print)(void *opaque, const char *text), void *opaque)
{
    OList *list = oobject_as_olist(obj);
    if (olist_is_empty(list)) {
        print(opaque, "No mouse devices connected\n");
        return;
    }
    struct Ctx {
        void (*print)(void *, const char *);
        void *opaque;
    } ctx = {print, opaque};
    olist_foreach(list, [](OObject *elem, void *o) {
        auto *c = static_cast<Ctx *>(o);
        ODict *d = oobject_as_odict(elem);
        char line[300];
        snprintf(line, sizeof(line), "%c Mouse #%lld: %s\n", odict_get_boolean(d, "current") ? '*' : ' ',
                 (long long)odict_get_int64(d, "index"), odict_get_string(d, "name"));
        c->print(c->opaque, line);
    }, &ctx);
}

void do_mouse_set(Monitor *mon, const ODict *args)
{
    const char *msg;
    if (input_mouse_set((int)odict_get_int64(args, "index"), &msg) < 0)
        monitor_printf(mon, "%s", msg);
}

void do_info_mice(Monitor *, OObject **ret_data) { *ret_data = input_mice_info(); }

void do_info_mice_print(Monitor *mon, const OObject *data)
{
    input_mice_info_print(
        const_cast<OObject *>(data), [](void *opaque, const char *text) {
            monitor_printf(static_cast<Monitor *>(opaque), "%s", text);
        },
        mon);
}

void balloon_handler_install(BalloonOperation op, void *opaque)
{
    balloon_op = op;
    balloon_opaque = opaque;
}

void balloon_set_target(uint64_t target)
{
    if (balloon_op)
        balloon_op(balloon_opaque, target);
}

uint64_t balloon_query_size() { return balloon_op ? balloon_op(balloon_opaque, 0) : 0; }
