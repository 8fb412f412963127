// The monitor's line editor: one byte at a time from the character device, a few control keys
// and VT100 cursor sequences, a history of 64 lines, completion through a finder the monitor
// supplies, password input echoed as '*', and a callback for each finished line.
#pragma once

struct Monitor;

constexpr int LINE_EDITOR_MAX_LINE = 4096;
constexpr int LINE_EDITOR_MAX_HISTORY = 64;
constexpr int LINE_EDITOR_MAX_CANDIDATES = 256;

using LineCompletionFn = void (*)(const char *text);
using LineEnteredFn = void (*)(Monitor *mon, const char *line, void *opaque);

struct LineEditorState {
    char line[LINE_EDITOR_MAX_LINE];
    int cursor;
    int length;
    char drawn_line[LINE_EDITOR_MAX_LINE];
    int drawn_cursor;
    int drawn_length;
    int escape_state;   // 0 normal, 1 after ESC, 2 inside a control sequence
    int escape_param;
    char *history[LINE_EDITOR_MAX_HISTORY];   // oldest first, empty slots at the end
    int history_index;                         // -1 when not browsing
    LineCompletionFn completer;
    char *candidates[LINE_EDITOR_MAX_CANDIDATES];
    int candidate_count;
    int completion_offset;
    LineEnteredFn line_callback;
    void *line_opaque;
    int password_mode;
    char prompt[256];
    Monitor *monitor;
};

// line-editor.cpp
LineEditorState *line_editor_create(Monitor *mon, LineCompletionFn completer);
void line_editor_start(LineEditorState *s, const char *prompt, int password_mode, LineEnteredFn callback,
                       void *opaque);
void line_editor_clear(LineEditorState *s);
void line_editor_show_prompt(LineEditorState *s);
void line_editor_feed_byte(LineEditorState *s, int ch);
void line_editor_insert_char(LineEditorState *s, int ch);
void line_editor_add_completion(LineEditorState *s, const char *text);
void line_editor_set_completion_offset(LineEditorState *s, int offset);
// History entry n, or null past the end or for an empty slot.
const char *line_editor_history_entry(LineEditorState *s, unsigned n);
