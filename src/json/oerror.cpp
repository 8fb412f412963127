// Error objects: the error-class table, creation from a template and the human text.
#include "json/oerror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/error.h"
#include "json/json-parser.h"
#include "json/oint.h"

// Builds error objects from JSON templates, turns them into readable text and hands them to the
// error sink. Creation parses the template with its arguments, checks the shape of the result and
// finds the matching class row; the text is later made from that row's description and the parsed
// data. Malformed templates or descriptions are treated as programming errors and end the process,
// with the location of the reporting call printed first. An error owns its parsed dictionary but
// only points at the table row and the location strings.
static const OType oerror_type = {OTYPE_OERROR, oerror_destroy_obj};

// Creation scans the rows in order until the null template. Each %(key) in a description must name
// a member of that template's "data", or making the text aborts.
const ErrorClassEntry oerror_class_table[] = {
    {OERR_COMMAND_NOT_FOUND, "The command %(name) has not been found"},
    {OERR_DEVICE_ENCRYPTED, "The %(device) is encrypted"},
    {OERR_DEVICE_LOCKED, "Device %(device) is locked"},
    {OERR_DEVICE_NOT_ACTIVE, "The %(device) device has not been activated by the guest"},
    {OERR_DEVICE_NOT_FOUND, "The %(device) device has not been found"},
    {OERR_DEVICE_NOT_REMOVABLE, "Device %(device) is not removable"},
    {OERR_FD_NOT_FOUND, "Failed to find file descriptor named %(name)"},
    {OERR_FD_NOT_SUPPLIED, "No file descriptor supplied via SCM_RIGHTS"},
    {OERR_INVALID_BLOCK_FORMAT, "Invalid block format %(name)"},
    {OERR_INVALID_PARAMETER, "Invalid parameter %(name)"},
    {OERR_INVALID_PARAMETER_TYPE, "Invalid parameter type, expected: %(expected)"},
    {OERR_INVALID_PASSWORD, "The entered password is invalid"},
    {OERR_JSON_PARSING, "Invalid JSON syntax"},
    {OERR_KVM_MISSING_CAP, "Using KVM without %(capability), %(feature) unavailable"},
    {OERR_MISSING_PARAMETER, "Parameter %(name) is missing"},
    {OERR_OMP_BAD_INPUT_OBJECT, "Bad OMP input object"},
    {OERR_SET_PASSWD_FAILED, "Could not set password"},
    {OERR_TOO_MANY_FILES, "Too many open files"},
    {OERR_UNDEFINED_ERROR, "An undefined error has ocurred"},
    {OERR_VNC_SERVER_FAILED, "Could not start VNC server on %(target)"},
    {nullptr, nullptr},
};

// Gives an empty error with one reference; without an entry it cannot be turned into text yet.
OError *oerror_new()
{
    OError *oerror = oobject_new<OError>(&oerror_type);
    oerror->error = nullptr;
    oerror->linenr = 0;
    oerror->file = nullptr;
    oerror->func = nullptr;
    oerror->entry = nullptr;
    return oerror;
}

// Prints the location stored in the error, not the place of the check that failed. It does not
// return, and the creation function relies on that: its failed checks have no return of their own.
void oerror_abort(const OError *oerror, const char *fmt, ...)
{
    va_list ap;
    fprintf(stderr, "oerror: bad call in function '%s':\n", oerror->func);
    fprintf(stderr, "oerror: -> ");
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\noerror: call at %s:%d\n", oerror->file, oerror->linenr);
    abort();
}

OError *oerror_create_from_format(const char *file, int linenr, const char *func, const char *fmt,
                                  va_list *va)
{
    // The location is filled in before the first check, because the abort message prints it. File
    // and function names are kept as pointers and must outlive the error.
    OError *oerror = oerror_new();
    oerror->linenr = linenr;
    oerror->file = file;
    oerror->func = func;

    if (!fmt)
        oerror_abort(oerror, "ODict not specified");

    // The parser consumes the variable arguments for the placeholders of the template, for example
    // a device name for %s.
    OObject *obj = oobject_from_jsonv(fmt, va);
    if (!obj)
        oerror_abort(oerror, "invalid format '%s'", fmt);
    ODict *error = oobject_as_odict(obj);
    if (!error)
        oerror_abort(oerror, "error format is not a ODict '%s'", fmt);
    // The error takes over the parsed reference, which its destroy function releases.
    oerror->error = error;

    // These checks establish what the text code relies on later: "class" is a string and "data" is
    // a dictionary.
    OObject *cls = odict_lookup(error, "class");
    if (!cls)
        oerror_abort(oerror, "missing 'class' key in '%s'", fmt);
    if (!oobject_as_ostring(cls))
        oerror_abort(oerror, "'class' key value should be a OString");
    OObject *data = odict_lookup(error, "data");
    if (!data)
        oerror_abort(oerror, "missing 'data' key in '%s'", fmt);
    if (!oobject_as_odict(data))
        oerror_abort(oerror, "'data' key value should be a ODICT");

    // The unexpanded template text is compared, not the class name, so a template that differs by
    // one space finds no row.
    for (const ErrorClassEntry *e = oerror_class_table; e->error_fmt; e++) {
        if (strcmp(e->error_fmt, fmt) == 0) {
            oerror->entry = e;
            return oerror;
        }
    }
    oerror_abort(oerror, "error format '%s' not found", fmt);
}

// Fills the placeholder whose key starts at key and returns the position after its ")".
static const char *append_field(const OError *oerror, OString *out, const char *key)
{
    const char *desc = oerror->entry->desc;
    const char *close = strchr(key, ')');
    if (!close)
        oerror_abort(oerror, "expected '%c' in '%s'", ')', desc);

    // The end index is inclusive. In "device) is locked" the bracket is at offset 6, so the name
    // runs from 0 to 5; an empty name gives end -1, which the substring function accepts.
    OString *name = ostring_create_from_substr(key, 0, int(close - key) - 1);
    ODict *data = oobject_as_odict(odict_lookup(oerror->error, "data"));
    OObject *value = data ? odict_lookup(data, ostring_cstr(name)) : nullptr;
    if (!value)
        oerror_abort(oerror, "key '%s' not found in ODict", ostring_cstr(name));
    // The name was needed for the lookup and its message; the value is borrowed from the error's
    // data and stays valid.
    oobject_decref(name);

    // Just strings and integers have a text form here; a value of another kind aborts.
    switch (oobject_type(value)) {
    case OTYPE_OSTRING:
        ostring_append(out, ostring_cstr(oobject_as_ostring(value)));
        break;
    case OTYPE_OINT:
        ostring_append_int(out, oint_value(oobject_as_oint(value)));
        break;
    default:
        oerror_abort(oerror, "invalid type '%c'", oobject_type(value));
    }
    return close + 1;
}

// Copies the description while replacing placeholders: "Device %(device) is locked" with device
// "ide0" becomes "Device ide0 is locked". A doubled percent sign gives one, and a percent sign
// before anything else aborts. The caller owns the returned string.
OString *oerror_human(const OError *oerror)
{
    ORVA_ASSERT(oerror->entry != nullptr);
    const char *desc = oerror->entry->desc;
    OString *out = ostring_create();
    for (const char *p = desc; *p;) {
        if (*p != '%') {
            ostring_append_char(out, *p++);
        } else if (p[1] == '%') {
            ostring_append_char(out, '%');
            p += 2;
        } else if (p[1] == '(') {
            p = append_field(oerror, out, p + 2);
        } else {
            oerror_abort(oerror, "expected '%c' in '%s'", '(', desc);
        }
    }
    return out;
}

void oerror_print(const OError *oerror)
{
    OString *text = oerror_human(oerror);
    orva_error("%s\n", ostring_cstr(text));
    oobject_decref(text);
}

void orva_error_internal(const char *file, int linenr, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    OError *err = oerror_create_from_format(file, linenr, func, fmt, &ap);
    va_end(ap);
    switch (error_sink_offer(&err->base)) {
    // The sink now holds the reference, so it must not be dropped here; the other two outcomes
    // fall through to the release below.
    case ERROR_OFFER_KEPT: return;
    case ERROR_OFFER_PRINT: oerror_print(err); break;
    case ERROR_OFFER_DROPPED: break;   // the first error of a command is the one reported
    }
    oobject_decref(&err->base);
}

OError *oobject_as_oerror(OObject *obj)
{
    return oobject_downcast<OError>(obj, OTYPE_OERROR);
}

void oerror_destroy_obj(OObject *obj)
{
    ORVA_ASSERT(obj != nullptr);
    OError *oerror = oobject_as_oerror(obj);
    ORVA_ASSERT(oerror != nullptr);
    // Releasing null does nothing, so an error that never got its dictionary can be destroyed too.
    oobject_decref(oerror->error);
    mem_free(oerror);
}
