// Option lists: the one configuration data type of the command line and configuration files.
// An OptionList is an option group ("drive", "chardev", ...), an OptionSet one occurrence of it
// with an optional id, an OptionValue one name=value item. Also the parameter-string scanners and
// the typed image-creation parameter arrays of the block layer.
#pragma once

#include <cstdint>

enum OptionType {
    ORVA_OPT_STRING = 0,
    ORVA_OPT_BOOL = 1,
    ORVA_OPT_NUMBER = 2,
    ORVA_OPT_SIZE = 3,
};

// One row of a description table; tables end with a row whose name is null.
struct OptionDesc {
    const char *name;
    OptionType type;
    const char *help;
};

struct OptionSet;
struct OptionValue;

struct OptionList {
    const char *name;
    // A table whose first row is null (or no table) makes a free-form group.
    const OptionDesc *desc;
    OptionSet *head, *tail; // the group's sets in creation order
};

struct OptionSet {
    char *id;
    OptionList *list;
    OptionValue *head, *tail; // options in the order set, duplicates allowed
    OptionSet *prev, *next;
};

struct OptionValue {
    char *name;
    char *str; // null when given without a value
    const OptionDesc *desc;
    union {
        int boolean;
        uint64_t uint;
    } value;
    OptionSet *set;
    OptionValue *prev, *next;
};

// Longest option name and value (and id) that a parameter string may carry; longer ones are
// refused with an error naming the option, since a silently cut file name opens another file.
enum { OPT_NAME_MAX = 127, OPT_VALUE_MAX = 1023 };

// option.cpp: the option groups of the command line and configuration files, and the temporary
// group the socket helpers use.
extern OptionList orva_drive_opts, orva_chardev_opts, orva_device_opts, orva_netdev_opts, orva_net_opts,
    orva_rtc_opts, orva_global_opts, orva_mon_opts, orva_dummy_opts;

// option.cpp: sets and options.
OptionSet *orva_opts_create(OptionList *list, const char *id, int fail_if_exists);
OptionSet *orva_opts_find(OptionList *list, const char *id);
const char *orva_opts_id(const OptionSet *opts);
void orva_opts_del(OptionSet *opts);
int orva_opt_set(OptionSet *opts, const char *name, const char *value);
int orva_opts_set(OptionList *list, const char *id, const char *name, const char *value);
OptionSet *orva_opts_parse(OptionList *list, const char *params, const char *firstname);
int orva_opts_do_parse(OptionSet *opts, const char *params, const char *firstname);
int orva_opts_validate(OptionSet *opts, const OptionDesc *desc);
void orva_opts_print(const OptionSet *opts);

// option.cpp: getters; the last setting of a name wins.
const char *orva_opt_get(const OptionSet *opts, const char *name);
int orva_opt_get_bool(const OptionSet *opts, const char *name, int defval);
uint64_t orva_opt_get_number(const OptionSet *opts, const char *name, uint64_t defval);
uint64_t orva_opt_get_size(const OptionSet *opts, const char *name, uint64_t defval);

// option.cpp: iteration; with the stop flag the walk ends at the first nonzero result.
typedef int OptionFunc(const char *name, const char *value, void *opaque);
typedef int OptionSetFunc(OptionSet *opts, void *opaque);
int orva_opt_foreach(OptionSet *opts, OptionFunc *func, void *opaque, int abort_on_failure);
int orva_opts_foreach(OptionList *list, OptionSetFunc *func, void *opaque, int abort_on_failure);

// option.cpp: parameter strings ("name=value,name=value", ",," standing for a comma).
const char *opt_scan_name(char *buf, int buf_size, const char *p, char delim);
const char *opt_scan_value(char *buf, int buf_size, const char *p);
int param_value_next(char *buf, int buf_size, const char *tag, const char **pstr);
int param_value_extract(char *buf, int buf_size, const char *tag, const char *str);
int param_check_names(char *buf, int buf_size, const char *const *names, const char *str);

// option.cpp: image-creation parameter arrays; arrays end with a row whose name is null.
enum ImageOptionType {
    IMAGE_OPT_FLAG = 0,
    IMAGE_OPT_NUMBER = 1,
    IMAGE_OPT_SIZE = 2,
    IMAGE_OPT_STRING = 3,
};

struct ImageOptionParam {
    const char *name;
    int type;
    union {
        uint64_t n;
        char *s; // owned
    } value;
    const char *help;
};

ImageOptionParam *image_option_find(ImageOptionParam *list, const char *name);
int image_option_set_int(ImageOptionParam *list, const char *name, uint64_t value);
int image_option_set(ImageOptionParam *list, const char *name, const char *value);
ImageOptionParam *image_options_parse(const char *param, ImageOptionParam *list, ImageOptionParam *dest);
void image_options_free(ImageOptionParam *list);
void image_options_print(const ImageOptionParam *list);
void image_options_print_help(const ImageOptionParam *list);
