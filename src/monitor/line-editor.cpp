// The monitor's line editor: key handling, history, completion and the redraw that sends only
// what changed to the terminal.
#include "monitor/line-editor.h"

#include <cstring>

#include "core/cutils.h"
#include "monitor/monitor.h"

namespace {

constexpr int ESC_NORMAL = 0;
constexpr int ESC_ESCAPE = 1;
constexpr int ESC_CSI = 2;

int history_filled(const LineEditorState *s)
{
    int n = 0;
    while (n < LINE_EDITOR_MAX_HISTORY && s->history[n])
        n++;
    return n;
}

void set_line(LineEditorState *s, const char *text)
{
    str_copy_bounded(s->line, LINE_EDITOR_MAX_LINE, text);
    s->length = s->cursor = (int)strlen(s->line);
}

void delete_at_cursor(LineEditorState *s)
{
    if (s->cursor < s->length) {
        memmove(s->line + s->cursor, s->line + s->cursor + 1, s->length - s->cursor - 1);
        s->length--;
    }
}

void backspace(LineEditorState *s)
{
    if (s->cursor > 0) {
        s->cursor--;
        delete_at_cursor(s);
    }
}

void history_previous(LineEditorState *s)
{
    if (s->history_index == 0)
        return;
    if (s->history_index == -1)
        s->history_index = history_filled(s);
    s->history_index--;
    if (s->history_index >= 0)
        set_line(s, s->history[s->history_index]);
}

void history_next(LineEditorState *s)
{
    if (s->history_index == -1)
        return;
    if (s->history_index < LINE_EDITOR_MAX_HISTORY - 1 && s->history[s->history_index + 1]) {
        s->history_index++;
        set_line(s, s->history[s->history_index]);
    } else {
        s->history_index = -1;
        set_line(s, "");
    }
}

// An equal entry moves to the newest place, so the history never holds a line twice.
void history_add(LineEditorState *s, const char *line)
{
    if (!line[0])
        return;
    int found = -1;
    if (s->history_index != -1 && s->history[s->history_index] && !strcmp(s->history[s->history_index], line))
        found = s->history_index;
    for (int i = 0; found < 0 && i < LINE_EDITOR_MAX_HISTORY && s->history[i]; i++)
        if (!strcmp(s->history[i], line))
            found = i;
    int filled = history_filled(s);
    if (found >= 0) {
        char *entry = s->history[found];
        memmove(&s->history[found], &s->history[found + 1], (filled - found - 1) * sizeof(char *));
        s->history[filled - 1] = entry;
    } else {
        if (filled == LINE_EDITOR_MAX_HISTORY) {
            mem_free(s->history[0]);
            memmove(&s->history[0], &s->history[1], (LINE_EDITOR_MAX_HISTORY - 1) * sizeof(char *));
            filled--;
        }
        s->history[filled] = str_dup(line);
    }
    s->history_index = -1;
}

void enter(LineEditorState *s)
{
    s->line[s->length] = '\0';
    // A line with a password among its arguments stays out of the history like a password
    // prompt's line, so "info history" cannot show it.
    if (!s->password_mode && !monitor_line_carries_password(s->line))
        history_add(s, s->line);
    monitor_printf(s->monitor, "\n");
    s->cursor = s->length = 0;
    s->drawn_cursor = s->drawn_length = 0;
    s->line_callback(s->monitor, s->line, s->line_opaque);
}

void delete_word(LineEditorState *s)
{
    if (s->cursor <= 0 || s->cursor > s->length)
        return;
    int start = s->cursor - 1;
    while (start > 0 && s->line[start] == ' ')
        start--;
    while (start > 0) {
        if (s->line[start] == ' ') {
            start++;
            break;
        }
        start--;
    }
    memmove(s->line + start, s->line + s->cursor, s->length - s->cursor);
    s->length -= s->cursor - start;
    s->cursor = start;
}

void insert_text(LineEditorState *s, const char *text)
{
    for (const char *p = text; *p; p++)
        line_editor_insert_char(s, (unsigned char)*p);
}

void complete(LineEditorState *s)
{
    if (!s->completer)
        return;
    for (int i = 0; i < s->candidate_count; i++)
        mem_free(s->candidates[i]);
    s->candidate_count = 0;
    char *before = str_dup_bounded(s->line, s->cursor);
    s->completer(before);
    mem_free(before);
    if (s->candidate_count == 0)
        return;
    if (s->candidate_count == 1) {
        const char *c = s->candidates[0];
        int len = (int)strlen(c);
        if (s->completion_offset < len)
            insert_text(s, c + s->completion_offset);
        if (len > 0 && c[len - 1] != '/')
            line_editor_insert_char(s, ' ');
        return;
    }
    monitor_printf(s->monitor, "\n");
    int max_len = 0;
    int prefix = (int)strlen(s->candidates[0]);
    for (int i = 0; i < s->candidate_count; i++) {
        const char *c = s->candidates[i];
        int len = (int)strlen(c);
        max_len = len > max_len ? len : max_len;
        int j = 0;
        while (j < prefix && c[j] == s->candidates[0][j])
            j++;
        prefix = j;
    }
    for (int j = s->completion_offset; j < prefix; j++)
        line_editor_insert_char(s, (unsigned char)s->candidates[0][j]);
    int width = max_len + 2;
    if (width < 10)
        width = 10;
    else if (width > 80)
        width = 80;
    int columns = 80 / width;
    for (int i = 0; i < s->candidate_count; i++) {
        monitor_printf(s->monitor, "%-*s", width, s->candidates[i]);
        if ((i + 1) % columns == 0 || i == s->candidate_count - 1)
            monitor_printf(s->monitor, "\n");
    }
    line_editor_show_prompt(s);
}

void move_drawn_cursor(LineEditorState *s, int to)
{
    for (; s->drawn_cursor < to; s->drawn_cursor++)
        monitor_printf(s->monitor, "\033[C");
    for (; s->drawn_cursor > to; s->drawn_cursor--)
        monitor_printf(s->monitor, "\033[D");
}

// Only the part from the first changed position is drawn again: redrawing the whole line for
// every byte made a pasted 4000-character line cost seconds of terminal output.
void redraw(LineEditorState *s)
{
    if (s->length != s->drawn_length || memcmp(s->line, s->drawn_line, s->length) != 0) {
        int same = 0;
        while (same < s->length && same < s->drawn_length && s->line[same] == s->drawn_line[same])
            same++;
        move_drawn_cursor(s, same);
        s->line[s->length] = '\0';
        if (s->password_mode) {
            for (int i = same; i < s->length; i++)
                monitor_printf(s->monitor, "*");
        } else {
            monitor_printf(s->monitor, "%s", s->line + same);
        }
        monitor_printf(s->monitor, "\033[K");
        memcpy(s->drawn_line, s->line, s->length + 1);
        s->drawn_length = s->drawn_cursor = s->length;
    }
    move_drawn_cursor(s, s->cursor);
    monitor_flush_output(s->monitor);
}

void handle_csi(LineEditorState *s, int ch)
{
    switch (ch) {
    case 'A':
    case 'F':
        history_previous(s);
        break;
    case 'B':
    case 'E':
        history_next(s);
        break;
    case 'C':
        if (s->cursor < s->length)
            s->cursor++;
        break;
    case 'D':
        if (s->cursor > 0)
            s->cursor--;
        break;
    case '~':
        if (s->escape_param == 1)
            s->cursor = 0;
        else if (s->escape_param == 3)
            delete_at_cursor(s);
        else if (s->escape_param == 4)
            s->cursor = s->length;
        break;
    default:
        if (ch >= '0' && ch <= '9') {
            // The parameter saturates: a long run of digits cannot overflow it.
            int digit = ch - '0';
            s->escape_param = s->escape_param > (1000000 - digit) / 10 ? 1000000 : s->escape_param * 10 + digit;
            return;
        }
        break;
    }
    s->escape_state = ESC_NORMAL;
}

void handle_normal(LineEditorState *s, int ch)
{
    switch (ch) {
    case 1:
        s->cursor = 0;
        break;
    case 4:
        delete_at_cursor(s);
        break;
    case 5:
        s->cursor = s->length;
        break;
    case 9:
        complete(s);
        break;
    case 10:
    case 13:
        enter(s);
        break;
    case 23:
        delete_word(s);
        break;
    case 27:
        s->escape_state = ESC_ESCAPE;
        break;
    case 8:
    case 127:
        backspace(s);
        break;
    case 155:
        s->escape_state = ESC_CSI;
        break;
    default:
        if (ch >= 32)
            line_editor_insert_char(s, ch);
        break;
    }
}

} // namespace

LineEditorState *line_editor_create(Monitor *mon, LineCompletionFn completer)
{
    auto *s = static_cast<LineEditorState *>(mem_alloc_zeroed(sizeof(LineEditorState)));
    s->monitor = mon;
    s->completer = completer;
    s->history_index = -1;
    return s;
}

void line_editor_start(LineEditorState *s, const char *prompt, int password_mode, LineEnteredFn callback,
                       void *opaque)
{
    str_copy_bounded(s->prompt, sizeof(s->prompt), prompt);
    s->line_callback = callback;
    s->line_opaque = opaque;
    s->password_mode = password_mode;
    line_editor_clear(s);
}

void line_editor_clear(LineEditorState *s) { s->cursor = s->length = 0; }

void line_editor_show_prompt(LineEditorState *s)
{
    monitor_printf(s->monitor, "%s", s->prompt);
    monitor_flush_output(s->monitor);
    s->drawn_cursor = s->drawn_length = 0;
    s->escape_state = ESC_NORMAL;
}

void line_editor_feed_byte(LineEditorState *s, int ch)
{
    switch (s->escape_state) {
    case ESC_NORMAL:
        handle_normal(s, ch);
        break;
    case ESC_ESCAPE:
        if (ch == '[') {
            s->escape_state = ESC_CSI;
            s->escape_param = 0;
        } else {
            s->escape_state = ESC_NORMAL;
        }
        break;
    case ESC_CSI:
        handle_csi(s, ch);
        break;
    }
    redraw(s);
}

void line_editor_insert_char(LineEditorState *s, int ch)
{
    if (s->length >= LINE_EDITOR_MAX_LINE - 1)
        return;
    memmove(s->line + s->cursor + 1, s->line + s->cursor, s->length - s->cursor);
    s->line[s->cursor] = (char)ch;
    s->length++;
    s->cursor++;
}

void line_editor_add_completion(LineEditorState *s, const char *text)
{
    if (s->candidate_count < LINE_EDITOR_MAX_CANDIDATES)
        s->candidates[s->candidate_count++] = str_dup(text);
}

void line_editor_set_completion_offset(LineEditorState *s, int offset) { s->completion_offset = offset; }

const char *line_editor_history_entry(LineEditorState *s, unsigned n)
{
    return n < LINE_EDITOR_MAX_HISTORY ? s->history[n] : nullptr;
}
