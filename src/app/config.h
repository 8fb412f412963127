// Configuration files and the option-group registry: -readconfig, -writeconfig, -set and -global.
#pragma once

#include <cstdio>

struct OptionList;

// config.cpp: the registry of option groups, in the order files are written.
extern OptionList *const config_groups[];
OptionList *config_find_group(const char *name);
int config_parse_file(FILE *fp);
void config_write_file(FILE *fp);
int config_set_option(const char *arg);
int config_global_option(const char *arg);
int config_add_globals();
