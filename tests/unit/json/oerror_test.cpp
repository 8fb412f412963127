// Error objects: every class of the table, its data and its human text, and the aborts that
// catch a bad template.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/error.h"
#include "json/json-emitter.h"
#include "json/json-parser.h"
#include "json/oerror.h"
#include "json/olist.h"

namespace {

// Builds error objects from templates and checks their stored data, their human text and what they
// print, then the aborts for templates or data that do not fit. Errors made through make_error
// carry a fixed caller location, which the checks look for again. Printed text is caught by
// sink_output, which puts a temporary file in place as the error sink while a callable runs. Text
// returned as an OString goes through take, which also releases it.
OError *make_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The list is passed by address and closed here, in the function that started it. The file,
    // line and function given here reappear in the linenr check and in the expected abort
    // messages.
    OError *e = oerror_create_from_format("caller.cpp", 42, "caller_function", fmt, &ap);
    va_end(ap);
    return e;
}

// Consumes the caller's reference. The text is copied first, since the characters belong to the
// object that the decref may free.
std::string take(OString *s)
{
    std::string text = ostring_cstr(s);
    oobject_decref(s);
    return text;
}

// What fn writes on the error sink in force.
template <typename Fn>
std::string sink_output(Fn fn)
{
    FILE *f = tmpfile();
    error_sink_push_stderr(f);
    fn();
    // The previous sink must be back before f is closed, or later errors would go to a closed
    // stream.
    orva_errors_to_previous();
    // The file was written from its start, so the position equals the number of bytes written. It
    // has to be read before rewind sets it to 0.
    std::string text(size_t(ftell(f)), '\0');
    rewind(f);
    EXPECT_EQ(fread(text.data(), 1, text.size(), f), text.size());
    fclose(f);
    return text;
}

std::string printed(const OError *e)
{
    return sink_output([e] { oerror_print(e); });
}

TEST(OError, EveryClassWithItsDataAndHumanText)
{
    // The rows below follow the order of oerror_class_table, because the loop compares entries by
    // index. A new class needs its row at the same position here.
    struct Case {
        const char *fmt;
        const char *class_name;
        const char *data;
        const char *human;
    };
    // Templates with two %s take "A" and "B", those with one take "A".
    const Case cases[] = {
        {OERR_COMMAND_NOT_FOUND, "CommandNotFound", "{\"name\": \"A\"}",
         "The command A has not been found"},
        {OERR_DEVICE_ENCRYPTED, "DeviceEncrypted", "{\"device\": \"A\"}", "The A is encrypted"},
        {OERR_DEVICE_LOCKED, "DeviceLocked", "{\"device\": \"A\"}", "Device A is locked"},
        {OERR_DEVICE_NOT_ACTIVE, "DeviceNotActive", "{\"device\": \"A\"}",
         "The A device has not been activated by the guest"},
        {OERR_DEVICE_NOT_FOUND, "DeviceNotFound", "{\"device\": \"A\"}",
         "The A device has not been found"},
        {OERR_DEVICE_NOT_REMOVABLE, "DeviceNotRemovable", "{\"device\": \"A\"}",
         "Device A is not removable"},
        {OERR_FD_NOT_FOUND, "FdNotFound", "{\"name\": \"A\"}", "Failed to find file descriptor named A"},
        {OERR_FD_NOT_SUPPLIED, "FdNotSupplied", "{}", "No file descriptor supplied via SCM_RIGHTS"},
        {OERR_INVALID_BLOCK_FORMAT, "InvalidBlockFormat", "{\"name\": \"A\"}", "Invalid block format A"},
        {OERR_INVALID_PARAMETER, "InvalidParameter", "{\"name\": \"A\"}", "Invalid parameter A"},
        {OERR_INVALID_PARAMETER_TYPE, "InvalidParameterType",
         "{\"name\": \"A\", \"expected\": \"B\"}", "Invalid parameter type, expected: B"},
        {OERR_INVALID_PASSWORD, "InvalidPassword", "{}", "The entered password is invalid"},
        {OERR_JSON_PARSING, "JSONParsing", "{}", "Invalid JSON syntax"},
        {OERR_KVM_MISSING_CAP, "KVMMissingCap", "{\"capability\": \"A\", \"feature\": \"B\"}",
         "Using KVM without A, B unavailable"},
        {OERR_MISSING_PARAMETER, "MissingParameter", "{\"name\": \"A\"}", "Parameter A is missing"},
        {OERR_OMP_BAD_INPUT_OBJECT, "OMPBadInputObject", "{\"expected\": \"A\"}", "Bad OMP input object"},
        {OERR_SET_PASSWD_FAILED, "SetPasswdFailed", "{}", "Could not set password"},
        {OERR_TOO_MANY_FILES, "TooManyFiles", "{}", "Too many open files"},
        {OERR_UNDEFINED_ERROR, "UndefinedError", "{}", "An undefined error has ocurred"},
        {OERR_VNC_SERVER_FAILED, "VNCServerFailed", "{\"target\": \"A\"}",
         "Could not start VNC server on A"},
    };
    size_t rows = 0;
    while (oerror_class_table[rows].error_fmt)
        rows++;
    EXPECT_EQ(oerror_class_table[rows].desc, nullptr);
    // Must stop the test on a mismatch: the loop runs to rows and would otherwise index past the
    // end of cases.
    ASSERT_EQ(rows, std::size(cases));

    for (size_t i = 0; i < rows; i++) {
        const Case &c = cases[i];
        // Both arguments are passed for every template; a template that takes fewer leaves the
        // surplus unread.
        OError *e = make_error(c.fmt, "A", "B");
        ASSERT_NE(e, nullptr) << c.class_name;
        // Compares addresses: the error points at the table row itself, not at an equal one.
        EXPECT_EQ(e->entry, &oerror_class_table[i]) << c.class_name;
        EXPECT_EQ(oobject_type(e), OTYPE_OERROR);
        EXPECT_EQ(oobject_as_oerror(oobject_of(e)), e);
        EXPECT_STREQ(odict_get_string(e->error, "class"), c.class_name);
        // Compared as text, so key order and spacing count as well as the values.
        EXPECT_EQ(take(oobject_render_json(odict_lookup(e->error, "data"))), c.data) << c.class_name;
        EXPECT_EQ(take(oerror_human(e)), c.human) << c.class_name;
        EXPECT_EQ(printed(e), std::string(c.human) + "\n") << c.class_name;
        EXPECT_EQ(e->linenr, 42);
        oobject_decref(e);
    }
}

TEST(OError, InternalErrorsPrintOnTheStreamSink)
{
    std::string text = sink_output([] {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_DEVICE_NOT_FOUND, "ide9-cd0");
        orva_error("%s %d\n", "plain", 7);
    });
    // The first newline is added by the error printer, the second comes from the format given to
    // orva_error, which adds none. The file, line and function passed above do not appear.
    EXPECT_EQ(text, "The ide9-cd0 device has not been found\nplain 7\n");
}

TEST(OError, IntegersAndPercentSignsInTheHumanText)
{
    // The descriptions of the table hold no "%%" and no integer data, so swap in a row that does.
    static const ErrorClassEntry row = {"{ 'class': 'X', 'data': { 'n': %d } }", "100%% of %(n) done"};
    // Filled in by hand, since creation from a format aborts when the template is not in the
    // table, as this one is not.
    OError *e = oerror_new();
    e->error = oobject_as_odict(json_parse_formatted(row.error_fmt, -3));
    e->entry = &row;
    // The doubled percent sign yields one, and %(n) is replaced by the integer -3 in decimal.
    EXPECT_EQ(take(oerror_human(e)), "100% of -3 done");
    oobject_decref(e);
    EXPECT_EQ(oobject_as_oerror(nullptr), nullptr);
}

TEST(OErrorDeathTest, BadTemplatesAbortWithTheirReason)
{
    // The reason is a regular expression matched against the error output, so braces and brackets
    // from a template are escaped.
    struct Case {
        const char *fmt;
        const char *reason;
    };
    // The first eight rows each get one check further than the row before: null, syntax,
    // dictionary, class key, its kind, data key, its kind, table lookup. The last names a known
    // class but ends in an extra space, which shows that the lookup goes by the template text and
    // not by the class.
    const Case cases[] = {
        {nullptr, "ODict not specified"},
        {"{ 'class': ", "invalid format '\\{ 'class': '"},
        {"[1]", "error format is not a ODict '\\[1\\]'"},
        {"{ 'data': {} }", "missing 'class' key in '\\{ 'data': \\{\\} \\}'"},
        {"{ 'class': 1, 'data': {} }", "'class' key value should be a OString"},
        {"{ 'class': 'X' }", "missing 'data' key in"},
        {"{ 'class': 'X', 'data': [] }", "'data' key value should be a ODICT"},
        {"{ 'class': 'X', 'data': {} }", "error format '\\{ 'class': 'X', 'data': \\{\\} \\}' not found"},
        {"{ 'class': 'CommandNotFound', 'data': { 'name': %s } } ", "error format .* not found"},
    };
    for (const Case &c : cases) {
        // The wildcard after the reason takes up the rest of a message given only in part, such as
        // the one for the missing data key.
        std::string expected = std::string("oerror: bad call in function 'caller_function':\n"
                                           "oerror: -> ") +
                               c.reason + ".*\noerror: call at caller\\.cpp:42\n";
        EXPECT_DEATH(make_error(c.fmt, "A"), expected) << (c.fmt ? c.fmt : "null");
    }
}

TEST(OErrorDeathTest, HumanTextWithMissingOrBadDataAborts)
{
    OError *e = make_error(OERR_COMMAND_NOT_FOUND, "info");
    // This is the dictionary inside the error, not a copy, so the edits below change what
    // oerror_human finds.
    ODict *data = oobject_as_odict(odict_lookup(e->error, "data"));
    odict_delete(data, "name");
    // The abort happens in a child process, so e stays usable here for the checks that follow.
    EXPECT_DEATH(oerror_human(e), "key 'name' not found in ODict");
    odict_store_obj(data, "name", olist_create());
    // The message shows the kind code as a raw character, and a list has code 4.
    EXPECT_DEATH(oerror_human(e), "invalid type '\x04'");

    static const ErrorClassEntry unclosed = {OERR_COMMAND_NOT_FOUND, "The %(name"};
    static const ErrorClassEntry stray = {OERR_COMMAND_NOT_FOUND, "50% off"};
    // The name entry still holds the list, so this abort must come from the missing parenthesis
    // before the value is examined.
    e->entry = &unclosed;
    EXPECT_DEATH(oerror_human(e), "expected '\\)' in 'The %\\(name'");
    e->entry = &stray;
    EXPECT_DEATH(oerror_human(e), "expected '\\(' in '50% off'");
    oobject_decref(e);
}

}  // namespace
