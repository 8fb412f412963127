// Error objects of the control side: a class name and a data dictionary built from one of the
// fixed JSON templates of the error-class table, and the human text made from the class's
// description with its %(key) placeholders filled from the data.
#pragma once

#include <cstdarg>

#include "json/odict.h"
#include "json/ostring.h"

// The templates: callers pass these very texts, which is how the class table finds its row.
inline constexpr char OERR_COMMAND_NOT_FOUND[] = "{ 'class': 'CommandNotFound', 'data': { 'name': %s } }";
inline constexpr char OERR_DEVICE_ENCRYPTED[] = "{ 'class': 'DeviceEncrypted', 'data': { 'device': %s } }";
inline constexpr char OERR_DEVICE_LOCKED[] = "{ 'class': 'DeviceLocked', 'data': { 'device': %s } }";
inline constexpr char OERR_DEVICE_NOT_ACTIVE[] = "{ 'class': 'DeviceNotActive', 'data': { 'device': %s } }";
inline constexpr char OERR_DEVICE_NOT_FOUND[] = "{ 'class': 'DeviceNotFound', 'data': { 'device': %s } }";
inline constexpr char OERR_DEVICE_NOT_REMOVABLE[] = "{ 'class': 'DeviceNotRemovable', 'data': { 'device': %s } }";
inline constexpr char OERR_FD_NOT_FOUND[] = "{ 'class': 'FdNotFound', 'data': { 'name': %s } }";
inline constexpr char OERR_FD_NOT_SUPPLIED[] = "{ 'class': 'FdNotSupplied', 'data': {} }";
inline constexpr char OERR_INVALID_BLOCK_FORMAT[] = "{ 'class': 'InvalidBlockFormat', 'data': { 'name': %s } }";
inline constexpr char OERR_INVALID_PARAMETER[] = "{ 'class': 'InvalidParameter', 'data': { 'name': %s } }";
inline constexpr char OERR_INVALID_PARAMETER_TYPE[] =
    "{ 'class': 'InvalidParameterType', 'data': { 'name': %s,'expected': %s } }";
inline constexpr char OERR_INVALID_PASSWORD[] = "{ 'class': 'InvalidPassword', 'data': {} }";
inline constexpr char OERR_JSON_PARSING[] = "{ 'class': 'JSONParsing', 'data': {} }";
inline constexpr char OERR_KVM_MISSING_CAP[] =
    "{ 'class': 'KVMMissingCap', 'data': { 'capability': %s, 'feature': %s } }";
inline constexpr char OERR_MISSING_PARAMETER[] = "{ 'class': 'MissingParameter', 'data': { 'name': %s } }";
inline constexpr char OERR_OMP_BAD_INPUT_OBJECT[] = "{ 'class': 'OMPBadInputObject', 'data': { 'expected': %s } }";
inline constexpr char OERR_SET_PASSWD_FAILED[] = "{ 'class': 'SetPasswdFailed', 'data': {} }";
inline constexpr char OERR_TOO_MANY_FILES[] = "{ 'class': 'TooManyFiles', 'data': {} }";
inline constexpr char OERR_UNDEFINED_ERROR[] = "{ 'class': 'UndefinedError', 'data': {} }";
inline constexpr char OERR_VNC_SERVER_FAILED[] = "{ 'class': 'VNCServerFailed', 'data': { 'target': %s } }";

// One error class: its JSON template and its human description.
struct ErrorClassEntry {
    const char *error_fmt;
    const char *desc;
};

// The 20 classes, ended by a row of two nulls.
extern const ErrorClassEntry oerror_class_table[];

struct OError {
    OObject base;
    ODict *error;               // {"class": OString, "data": ODict}, owned
    int linenr;                 // where the error was created, for the abort diagnostics
    const char *file;
    const char *func;
    const ErrorClassEntry *entry;
};

// oerror.cpp
OError *oerror_new();
OError *oerror_create_from_format(const char *file, int linenr, const char *func, const char *fmt,
                                  va_list *va);
OString *oerror_human(const OError *oerror);
void oerror_print(const OError *oerror);
void oerror_destroy_obj(OObject *obj);
[[noreturn]] void oerror_abort(const OError *oerror, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
OError *oobject_as_oerror(OObject *obj);
// Reports an error of one of the templates through the error sink (core/error.h): printed at
// once on a stream target, kept as its reply by a monitor that has none yet.
void orva_error_internal(const char *file, int linenr, const char *func, const char *fmt, ...);
