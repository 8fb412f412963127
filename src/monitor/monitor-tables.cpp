// The command and info tables of the monitor, how a typed line runs, the info dispatcher, the
// help printer and the list of data-returning commands.
#include <cstring>

#include "block/block.h"
#include "chardev/chardev.h"
#include "core/error.h"
#include "core/registry.h"
#include "exec/log.h"
#include "hw/core/loader.h"
#include "hw/core/odev.h"
#include "hw/pc/i8259.h"
#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "json/oerror.h"
#include "json/olist.h"
#include "json/ostring.h"
#include "migration/migration.h"
#include "monitor/monitor-machine.h"
#include "monitor/monitor.h"
#include "net/net.h"
#include "state/snapshot.h"
#include "ui/input.h"
#include "ui/vnc.h"

namespace {

// The optional name passes straight through: with "help stop" it is "stop" and one row is printed,
// while a null name makes monitor_print_help list the whole command table.
void do_help(Monitor *mon, const ODict *args) { monitor_print_help(mon, odict_try_get_string(args, "name")); }
// Declared ahead of the tables because the "info" row stores its address, while its body walks
// monitor_info_items and so comes after them.
void do_info(Monitor *mon, const ODict *args, OObject **ret_data);
// Declared early for the same reason: the "commands" row of the info table points at it, and its
// body reads both tables.
void do_info_commands(Monitor *mon, OObject **ret_data);

// Each of these four wrappers fills one member of MonitorHandler, and the row itself does not
// record which. The printer column is what tells callers, so a row using cmd must have a null
// printer. A mismatch would call the function through a member that was not set for it.
constexpr MonitorHandler cmd(void (*fn)(Monitor *, const ODict *)) { return {.cmd = fn}; }
// For commands that hand back an object through the third argument. A row using it needs a
// non-null printer, since monitor_run_command_line otherwise calls handler.cmd instead of going
// through monitor_invoke_handler.
constexpr MonitorHandler cmd_new(void (*fn)(Monitor *, const ODict *, OObject **)) { return {.cmd_new = fn}; }
// For info items that write their text to the monitor themselves. Their rows keep a null printer,
// which also makes do_info refuse them on a control monitor.
constexpr MonitorHandler info(void (*fn)(Monitor *)) { return {.info = fn}; }
// For info items that return an object. The row's printer turns that object into text on an
// interactive monitor, so it must understand the layout the handler builds.
constexpr MonitorHandler info_new(void (*fn)(Monitor *, OObject **)) { return {.info_new = fn}; }

// Short name for the table columns. It is a real function and not null on purpose: null would mark
// the row as a plain text command, while this marks it as data-returning with nothing to show
// interactively.
constexpr auto nothing = monitor_print_nothing;

} // namespace

// Row order is the order of help output, of completion candidates and of the commands item.
const MonitorCommand monitor_commands[MONITOR_COMMAND_COUNT + 1] = {
    {"help|?", "name:s?", "[cmd]", "show the help", nullptr, cmd(do_help)},
    {"commit", "device:B", "device|all",
     "commit changes to the disk images (if -snapshot is used) or backing files", nullptr, cmd(do_commit)},
    {"info", "item:s?", "[subcommand]", "show various information about the system state", nothing,
     cmd_new(do_info)},
    {"q|quit", "", "", "quit the emulator", nothing, cmd_new(do_quit)},
    {"eject", "force:-f,device:B", "[-f] device", "eject a removable medium (use -f to force it)", nothing,
     cmd_new(do_eject)},
    {"change", "device:B,target:F,arg:s?", "device filename [format]", "change a removable medium, optional format",
     nothing, cmd_new(do_change)},
    {"screendump", "filename:F", "filename", "save screen into PPM image 'filename'", nullptr, cmd(do_screen_dump)},
    {"logfile", "filename:F", "filename", "output logs to 'filename'", nullptr, cmd(do_logfile)},
    {"log", "items:s", "item1[,...]", "activate logging of the specified items to '/tmp/orva.log'", nullptr,
     cmd(do_log)},
    {"savevm", "name:s?", "[tag|id]",
     "save a VM snapshot. If no tag or id are provided, a new snapshot is created", nullptr, cmd(savevm_snapshot)},
    {"loadvm", "name:s", "tag|id", "restore a VM snapshot from its tag or id", nullptr, cmd(do_loadvm)},
    {"delvm", "name:s", "tag|id", "delete a VM snapshot from its tag or id", nullptr, cmd(snapshot_delete_all)},
    {"singlestep", "option:s?", "[on|off]", "run emulation in singlestep mode or switch to normal mode", nullptr,
     cmd(do_singlestep)},
    {"stop", "", "", "stop emulation", nothing, cmd_new(do_stop)},
    {"c|cont", "", "", "resume emulation", nothing, cmd_new(do_cont)},
    {"gdbserver", "device:s?", "[device]", "start gdbserver on given device (default 'tcp:127.0.0.1:1234'), stop with 'none'",
     nullptr, cmd(do_gdbserver)},
    {"x", "fmt:/,addr:l", "/fmt addr", "virtual memory dump starting at 'addr'", nullptr, cmd(do_memory_dump)},
    {"xp", "fmt:/,addr:l", "/fmt addr", "physical memory dump starting at 'addr'", nullptr,
     cmd(do_physical_memory_dump)},
    {"p|print", "fmt:/,val:l", "/fmt expr", "print expression value (use $reg for CPU register access)", nullptr,
     cmd(do_print)},
    {"i", "fmt:/,addr:i,index:i.", "/fmt addr", "I/O port read", nullptr, cmd(do_ioport_read)},
    {"o", "fmt:/,addr:i,val:i", "/fmt addr value", "I/O port write", nullptr, cmd(do_ioport_write)},
    {"sendkey", "string:s,hold_time:i?", "keys [hold_ms]",
     "send keys to the VM (e.g. 'sendkey ctrl-alt-f1', default hold time=100 ms)", nullptr, cmd(do_sendkey)},
    {"system_reset", "", "", "reset the system", nothing, cmd_new(do_system_reset)},
    {"system_powerdown", "", "", "send system power down event", nothing, cmd_new(do_system_powerdown)},
    {"sum", "start:i,size:i", "addr size", "compute the checksum of a memory region", nullptr, cmd(do_sum)},
    {"usb_add", "devname:s", "device", "add USB device (e.g. 'host:bus.addr' or 'host:vendor_id:product_id')",
     nullptr, cmd(do_usb_add)},
    {"usb_del", "devname:s", "device", "remove USB device 'bus.addr'", nullptr, cmd(do_usb_del)},
    {"device_add", "config:s", "device", "add device, like -device on the command line", nullptr,
     cmd(odev_device_add_command)},
    {"device_del", "id:s", "device", "remove device", nullptr, cmd(odev_device_del_command)},
    {"cpu", "index:i", "index", "set the default CPU", nullptr, cmd(do_cpu_set)},
    {"mouse_move", "dx_str:s,dy_str:s,dz_str:s?", "dx dy [dz]", "send mouse move events", nullptr,
     cmd(do_mouse_move)},
    {"mouse_button", "button_state:i", "state", "change mouse button state (1=L, 2=M, 4=R)", nullptr,
     cmd(do_mouse_button)},
    {"mouse_set", "index:i", "index", "set which mouse device receives events", nullptr, cmd(do_mouse_set)},
    {"wavcapture", "path:F,freq:i?,bits:i?,nchannels:i?", "path [frequency [bits [channels]]]",
     "capture audio to a wave file (default frequency=44100 bits=16 channels=2)", nullptr, cmd(do_wav_capture)},
    {"stopcapture", "n:i", "capture index", "stop capture", nullptr, cmd(do_stop_capture)},
    {"memsave", "val:l,size:i,filename:s", "addr size file",
     "save to disk virtual memory dump starting at 'addr' of size 'size'", nothing, cmd_new(do_memory_save)},
    {"pmemsave", "val:l,size:i,filename:s", "addr size file",
     "save to disk physical memory dump starting at 'addr' of size 'size'", nothing,
     cmd_new(do_physical_memory_save)},
    {"boot_set", "bootdevice:s", "bootdevice", "define new values for the boot device list", nullptr,
     cmd(do_boot_set)},
    {"nmi", "cpu_index:i", "cpu", "inject an NMI on the given CPU", nullptr, cmd(do_inject_nmi)},
    {"migrate", "detach:-d,blk:-b,inc:-i,uri:s", "[-d] [-b] [-i] uri",
     "migrate to URI (using -d to not wait for completion)\n\t\t\t -b for migration without shared storage with "
     "full copy of disk\n\t\t\t -i for migration without shared storage with incremental copy of disk (base image "
     "shared between src and destination)",
     nothing, cmd_new(do_migrate)},
    {"migrate_cancel", "", "", "cancel the current VM migration", nothing, cmd_new(do_migrate_cancel)},
    {"migrate_set_speed", "value:s", "value", "set maximum speed (in bytes) for migrations", nullptr,
     cmd(do_migrate_set_speed)},
    {"migrate_set_downtime", "value:s", "value", "set maximum tolerated downtime (in seconds) for migrations",
     nullptr, cmd(do_migrate_set_downtime)},
    {"drive_add", "pci_addr:s,opts:s",
     "[[<domain>:]<bus>:]<slot>\n[file=file][,if=type][,bus=n]\n[,unit=m][,media=d][index=i]\n"
     "[,cyls=c,heads=h,secs=s[,trans=t]]\n[snapshot=on|off][,cache=on|off]",
     "add drive to PCI storage controller", nullptr, cmd(pci_drive_add_command)},
    {"pci_add", "pci_addr:s,type:s,opts:s?",
     "auto|[[<domain>:]<bus>:]<slot> nic|storage [[vlan=n][,macaddr=addr][,model=type]] "
     "[file=file][,if=type][,bus=nr]...",
     "hot-add PCI device", pci_device_hot_add_print, cmd_new(pci_device_hot_add)},
    {"pci_del", "pci_addr:s", "[[<domain>:]<bus>:]<slot>", "hot remove PCI device", nothing,
     cmd_new(pci_device_hot_remove_command)},
    {"host_net_add", "device:s,opts:s?", "tap|user|socket|vde|dump [options]", "add host VLAN client", nullptr,
     cmd(net_host_net_add)},
    {"host_net_remove", "vlan_id:i,device:s", "vlan_id name", "remove host VLAN client", nullptr,
     cmd(net_host_net_remove)},
    {"hostfwd_add", "arg1:s,arg2:s?,arg3:s?", "[vlan_id name] [tcp|udp]:[hostaddr]:hostport-[guestaddr]:guestport",
     "redirect TCP or UDP connections from host to guest (requires -net user)", nullptr, cmd(usernet_hostfwd_add)},
    {"hostfwd_remove", "arg1:s,arg2:s?,arg3:s?", "[vlan_id name] [tcp|udp]:[hostaddr]:hostport",
     "remove host-to-guest TCP or UDP redirection", nullptr, cmd(usernet_hostfwd_remove)},
    {"balloon", "value:M", "target", "request VM to change its memory allocation (in MB)", nothing,
     cmd_new(do_balloon)},
    {"set_link", "name:s,up_or_down:s", "name up|down", "change the link status of a network adapter", nullptr,
     cmd(net_do_set_link)},
    {"watchdog_action", "action:s", "[reset|shutdown|poweroff|pause|debug|none]", "change watchdog action", nullptr,
     cmd(do_watchdog_action)},
    {"acl_show", "aclname:s", "aclname", "list rules in the access control list", nullptr, cmd(do_acl_show)},
    {"acl_policy", "aclname:s,policy:s", "aclname allow|deny", "set default access control list policy", nullptr,
     cmd(do_acl_policy)},
    {"acl_add", "aclname:s,match:s,policy:s,index:i?", "aclname match allow|deny [index]",
     "add a match rule to the access control list", nullptr, cmd(do_acl_add)},
    {"acl_remove", "aclname:s,match:s", "aclname match", "remove a match rule from the access control list",
     nullptr, cmd(do_acl_remove)},
    {"acl_reset", "aclname:s", "aclname", "reset the access control list", nullptr, cmd(do_acl_reset)},
    {"mce", "cpu_index:i,bank:i,status:l,mcg_status:l,addr:l,misc:l", "cpu bank status mcgstatus addr misc",
     "inject a MCE on the given CPU", nullptr, cmd(do_inject_mce)},
    {"getfd", "fdname:s", "getfd name", "receive a file descriptor via SCM rights and assign it a name", nothing,
     cmd_new(do_getfd)},
    {"closefd", "fdname:s", "closefd name", "close a file descriptor previously passed via SCM rights", nothing,
     cmd_new(do_closefd)},
    {"block_passwd", "device:B,password:s", "block_passwd device password",
     "set the password of encrypted block devices", nothing, cmd_new(do_block_set_passwd)},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

// Items of "info". The args column is empty throughout because handlers receive no argument
// dictionary. A null printer pairs with info, a non-null one with info_new. Loops stop at the row
// with a null name, which is why the size is the count plus one; a new row needs
// MONITOR_INFO_COUNT raised with it, or the initialiser no longer fits. Row order is also the
// order of "info" help and of the query- names in the commands item.
const MonitorCommand monitor_info_items[MONITOR_INFO_COUNT + 1] = {
    {"version", "", "", "show the version of ORVA", do_info_version_print, info_new(do_info_version)},
    {"commands", "", "", "list OMP available commands", nothing, info_new(do_info_commands)},
    {"network", "", "", "show the network state", nullptr, info(net_do_info_network)},
    {"chardev", "", "", "show the character devices", do_info_chardev_print, info_new(do_info_chardev)},
    {"block", "", "", "show the block devices", bdrv_info_print, info_new(bdrv_info)},
    {"blockstats", "", "", "show block device statistics", bdrv_stats_print, info_new(bdrv_info_stats)},
    {"registers", "", "", "show the cpu registers", nullptr, info(do_info_registers)},
    {"cpus", "", "", "show infos for each CPU", monitor_print_cpus, info_new(do_info_cpus)},
    {"history", "", "", "show the command line history", nullptr, info(do_info_history)},
    {"irq", "", "", "show the interrupts statistics (if available)", nullptr, info(irq_info)},
    {"pic", "", "", "show i8259 (PIC) state", nullptr, info(pic_info)},
    {"pci", "", "", "show PCI info", nullptr, info(pci_info_print)},
    {"tlb", "", "", "show virtual to physical memory mappings", nullptr, info(do_info_tlb)},
    {"mem", "", "", "show the active virtual memory mappings", nullptr, info(do_info_mem)},
    {"hpet", "", "", "show state of HPET", do_info_hpet_print, info_new(do_info_hpet)},
    {"jit", "", "", "show dynamic compiler info", nullptr, info(do_info_jit)},
    {"kvm", "", "", "show KVM information", do_info_kvm_print, info_new(do_info_kvm)},
    {"numa", "", "", "show NUMA information", nullptr, info(do_info_numa)},
    {"usb", "", "", "show guest USB devices", nullptr, info(usb_do_info)},
    {"usbhost", "", "", "show host USB devices", nullptr, info(usb_host_info)},
    {"profile", "", "", "show profiling information", nullptr, info(do_info_profile)},
    {"capture", "", "", "show capture information", nullptr, info(do_info_capture)},
    {"snapshots", "", "", "show the currently saved VM snapshots", nullptr, info(snapshot_info_list)},
    {"status", "", "", "show the current VM status (running|paused)", do_info_status_print,
     info_new(do_info_status)},
    {"pcmcia", "", "", "show guest PCMCIA status", nullptr, info(do_info_pcmcia)},
    {"mice", "", "", "show which guest mouse is receiving events", do_info_mice_print, info_new(do_info_mice)},
    {"vnc", "", "", "show the vnc server status", do_info_vnc_print, info_new(do_info_vnc)},
    {"name", "", "", "show the current VM name", do_info_name_print, info_new(do_info_name)},
    {"uuid", "", "", "show the current VM UUID", do_info_uuid_print, info_new(do_info_uuid)},
    {"usernet", "", "", "show user network stack connection states", nullptr, info(usernet_do_info)},
    {"migrate", "", "", "show migration status", do_info_migrate_print, info_new(do_info_migrate)},
    {"balloon", "", "", "show balloon information", do_info_balloon_print, info_new(do_info_balloon)},
    {"otree", "", "", "show device tree", nullptr, info(odev_info_tree)},
    {"odm", "", "", "show odev device model list", nullptr, info(odev_info_models)},
    {"roms", "", "", "show roms", nullptr, info(rom_info)},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

// Tests a typed word against a names column such as "q|quit", where '|' separates aliases. The
// word is given by pointer and length, so it need not end in a null and can point into a longer
// line. Matching is exact and case-sensitive: for "q|quit", both "q" and "quit" match but "qu"
// does not.
bool monitor_command_name_matches(const char *names, const char *name, size_t len)
{
    // Trace for "q|quit" and the word "quit" with len 4: the first alternative has length 1 and is
    // skipped, p moves past the bar, and the second has length 4 and compares equal.
    const char *p = names;
    for (;;) {
        const char *bar = strchr(p, '|');
        size_t alt_len = bar ? (size_t)(bar - p) : strlen(p);
        // The length test comes first so that memcmp reads no further than the alternative or the
        // word, and so that a mere prefix is not accepted.
        if (alt_len == len && !memcmp(p, name, len))
            return true;
        if (!bar)
            return false;
        p = bar + 1;
    }
}

// Printer for rows whose result has no interactive text. It leaves the object alone; releasing it
// stays with whoever called the printer.
void monitor_print_nothing(Monitor *, const OObject *) {}

// Runs a data-returning command and owns whatever object it yields. It calls cmd_new without
// checking the row, so the caller must have seen a non-null printer first.
void monitor_invoke_handler(Monitor *mon, const MonitorCommand *cmd, const ODict *args)
{
    // Starts as null so that a handler which returns early, without storing a result, is seen as
    // having none. do_info relies on this too when it tests *ret_data.
    OObject *data = nullptr;
    cmd->handler.cmd_new(mon, args, &data);
    // A control monitor gets a reply even when there is no data, whereas an interactive one calls
    // the printer only when there is an object to print.
    if (mon->control)
        monitor_send_reply(mon, data);
    else if (data && cmd->printer)
        cmd->printer(mon, data);
    // Drops the reference received from the handler, after the reply or printer has used it. A
    // handler that has already released its object must therefore reset the pointer to null, as
    // do_info does.
    if (data)
        oobject_decref(data);
}

// Runs one typed line: parse, redirect errors to this monitor, dispatch by the printer column,
// report a pending error, then restore the previous error sink.
void monitor_run_command_line(Monitor *mon, const char *line)
{
    // Created before parsing and passed to the parser along with the line; the same dictionary is
    // then given to the handler as its arguments.
    ODict *args = odict_create();
    const MonitorCommand *cmd = monitor_parse_command_line(mon, line, args);
    if (cmd) {
        // Pushed only once a command has been found, and undone below inside the same branch, so a
        // line that fails to parse leaves the sink as it was.
        error_sink_push_monitor(mon);
        // The printer decides which handler member is valid: "stop" has one and goes through
        // cmd_new, "logfile" has null and goes through cmd.
        if (cmd->printer)
            monitor_invoke_handler(mon, cmd, args);
        else
            cmd->handler.cmd(mon, args);
        // An error recorded on the monitor while the command ran is printed here, before the sink
        // is restored, and then consumed so that it cannot show up again after a later command.
        if (OError *err = mon->pending_error) {
            oerror_print(err);
            // Cleared before the reference is dropped, so the monitor does not keep a pointer to
            // an object that may be gone.
            mon->pending_error = nullptr;
            oobject_decref(&err->base);
        }
        // Must balance the push above on every route through this branch; an early return added
        // between the two would leave this monitor as the sink.
        orva_errors_to_previous();
    }
    // Reached whether or not parsing succeeded. The dictionary is released as soon as the command
    // returns, so a handler that needs it for later work has to hold its own reference.
    oobject_decref(args);
}

// Three cases: null prints every command row, "info" prints the info table instead, and other
// names print the row whose names column equals them. An unknown name prints nothing.
void monitor_print_help(Monitor *mon, const char *name)
{
    if (name && !strcmp(name, "info")) {
        for (const MonitorCommand *row = monitor_info_items; row->name; row++)
            monitor_printf(mon, "%s%s %s -- %s\n", "info ", row->name, row->synopsis, row->help);
        // Returning here keeps the "info" row of the command table from being printed after the
        // list of its items.
        return;
    }
    for (const MonitorCommand *row = monitor_commands; row->name; row++)
        if (!name || !strcmp(name, row->name))
            monitor_printf(mon, "%s%s %s -- %s\n", "", row->name, row->synopsis, row->help);
    // Besides its own row, "log" gets the list of accepted items. "none" is printed by hand, and
    // the loop over log_items ends at the entry whose mask is zero.
    if (name && !strcmp(name, "log")) {
        monitor_printf(mon, "Log items (comma separated):\n");
        monitor_printf(mon, "%-10s %s\n", "none", "remove all logs");
        for (const LogItem *item = log_items; item->mask; item++)
            monitor_printf(mon, "%-10s %s\n", item->name, item->help);
    }
}

namespace {

// Second-level dispatcher, reached as the cmd_new handler of the "info" row. On a control monitor
// the item's object is left in *ret_data for monitor_invoke_handler to send; on an interactive one
// it is printed and released here, because the "info" row's own printer shows nothing.
void do_info(Monitor *mon, const ODict *args, OObject **ret_data)
{
    const char *item = odict_try_get_string(args, "item");
    if (!item) {
        monitor_print_help(mon, "info");
        return;
    }
    // The search stops either on the matching row or on the terminator, so a null name afterwards
    // means the item is unknown.
    const MonitorCommand *row = monitor_info_items;
    while (row->name && strcmp(row->name, item) != 0)
        row++;
    if (!row->name) {
        // A program on a control monitor gets an error naming the item, while a person gets the
        // list of valid items.
        if (mon->control)
            orva_error_internal(__FILE__, __LINE__, __func__, OERR_COMMAND_NOT_FOUND, item);
        else
            monitor_print_help(mon, "info");
        return;
    }
    if (row->printer) {
        row->handler.info_new(mon, ret_data);
        // An info_new handler may leave the result null, for instance after reporting an error,
        // and then the printer is not called.
        if (!mon->control && *ret_data) {
            row->printer(mon, *ret_data);
            // The object is finished with once printed. Setting the pointer to null afterwards
            // stops monitor_invoke_handler from dropping the same reference a second time.
            oobject_decref(*ret_data);
            *ret_data = nullptr;
        }
    } else if (mon->control) {
        // Items without a printer only write text, so there is no object to reply with. They get
        // the same error as an unknown item, which agrees with do_info_commands leaving them out.
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_COMMAND_NOT_FOUND, item);
    } else {
        row->handler.info(mon);
    }
}

// Builds a list of one-key dictionaries, {"name": ...}, first for commands and then for info
// items, each in table order. Only rows with a printer are listed, as these are the ones that
// return data. The caller receives the list and releases it.
void do_info_commands(Monitor *, OObject **ret_data)
{
    OList *list = olist_create();
    auto add = [list](const char *name) {
        ODict *d = odict_create();
        odict_store_obj(d, "name", ostring_create_from_cstr(name));
        olist_append_obj(list, d);
    };
    // "info" itself is left out because its items appear separately below under their query-
    // names.
    for (const MonitorCommand *row = monitor_commands; row->name; row++) {
        if (!row->printer || !strcmp(row->name, "info"))
            continue;
        // Takes the text after the first bar, so the long form is listed: "q|quit" gives "quit"
        // and "c|cont" gives "cont". A name without a bar is used whole.
        const char *bar = strchr(row->name, '|');
        add(bar ? bar + 1 : row->name);
    }
    for (const MonitorCommand *row = monitor_info_items; row->name; row++) {
        if (!row->printer)
            continue;
        char name[128];
        // "version" becomes "query-version". The longest item name, "blockstats", needs 17 bytes
        // with prefix and terminator, well within the buffer; a name too long for it would be cut
        // short, not overrun it.
        snprintf(name, sizeof(name), "query-%s", row->name);
        add(name);
    }
    *ret_data = oobject_of(list);
}

} // namespace
