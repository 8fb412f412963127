// Keymap files: parsing with includes, the keypad and Num Lock ranges, and the lookups.
#include "ui/keymaps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/registry.h"

static int keysym_by_name(const KeysymName *table, const char *name)
{
    for (const KeysymName *p = table; p->name; p++)
        if (!strcmp(p->name, name))
            return p->keysym;
    return 0;
}

void keymap_add_range(KeyRange **list, int value)
{
    for (KeyRange *r = *list; r; r = r->next) {
        if (value >= r->first && value <= r->last)
            return;
        if (value + 1 == r->first) {
            r->first = value;
            return;
        }
        if (value - 1 == r->last) {
            r->last = value;
            return;
        }
    }
    auto *r = mem_new_zeroed<KeyRange>();
    r->first = r->last = value;
    r->next = *list;
    *list = r;
}

static void keymap_add_key(KeyboardLayout *k, const char *name, int keysym, int keycode)
{
    if (keysym < KEYMAP_DIRECT_KEYSYMS) {
        k->keysym2keycode[keysym] = uint16_t(keycode);
        return;
    }
    if (k->extra_count >= KEYMAP_EXTRA_KEYSYMS) {
        fprintf(stderr, "Warning: Could not assign keysym %s (0x%x) because of memory constraints.\n", name, keysym);
        return;
    }
    k->keysym2keycode_extra[k->extra_count++] = {keysym, uint16_t(keycode)};
}

static KeyboardLayout *keymap_parse_nested(const KeysymName *table, const char *language, KeyboardLayout *k, int depth)
{
    char *path = data_file_lookup(DATA_FILE_KEYMAP, language);
    FILE *f = path ? fopen(path, "r") : nullptr;
    mem_free(path);
    if (!f) {
        fprintf(stderr, "Could not read keymap file: '%s'\n", language);
        return nullptr;
    }
    if (!k)
        k = mem_new_zeroed<KeyboardLayout>();
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n')
            line[len - 1] = 0;
        if (line[0] == '#' || !strncmp(line, "map ", 4))
            continue;
        if (!strncmp(line, "include ", 8)) {
            // A chain of includes (or a file including itself) stops here rather than recursing on.
            if (depth >= KEYMAP_MAX_INCLUDE_DEPTH)
                fprintf(stderr, "Keymap include of '%s' nested deeper than %d: not followed\n", line + 8,
                        KEYMAP_MAX_INCLUDE_DEPTH);
            else
                keymap_parse_nested(table, line + 8, k, depth + 1);
            continue;
        }
        char *space = strchr(line, ' ');
        if (!space)
            continue;
        *space = 0;
        int keysym = keysym_by_name(table, line);
        if (!keysym)
            continue;
        const char *rest = space + 1;
        int keycode = int(strtol(rest, nullptr, 0));
        if (strstr(rest, "numlock")) {
            keymap_add_range(&k->keypad_range, keycode);
            keymap_add_range(&k->numlock_range, keysym);
        }
        keymap_add_key(k, line, keysym, keycode);
    }
    fclose(f);
    return k;
}

KeyboardLayout *keymap_parse_file(const KeysymName *table, const char *language, KeyboardLayout *k)
{
    return keymap_parse_nested(table, language, k, 0);
}

KeyboardLayout *keymap_load(const KeysymName *table, const char *language)
{
    return keymap_parse_file(table, language, nullptr);
}

int keysym_to_scancode(const KeyboardLayout *k, int keysym)
{
    if (keysym >= 0 && keysym < KEYMAP_DIRECT_KEYSYMS) {
        if (k->keysym2keycode[keysym] == 0)
            fprintf(stderr, "Warning: no scancode found for keysym %d\n", keysym);
        return k->keysym2keycode[keysym];
    }
    for (int i = 0; i < k->extra_count; i++)
        if (k->keysym2keycode_extra[i].keysym == keysym)
            return k->keysym2keycode_extra[i].keycode;
    return 0;
}

static int range_contains(const KeyRange *r, int value)
{
    for (; r; r = r->next)
        if (value >= r->first && value <= r->last)
            return 1;
    return 0;
}

int keycode_is_keypad(const KeyboardLayout *k, int keycode) { return range_contains(k->keypad_range, keycode); }

int keysym_is_numlock(const KeyboardLayout *k, int keysym) { return range_contains(k->numlock_range, keysym); }
