// VNC server: remote framebuffer viewers (RFB 3.3, 3.7 and 3.8) watching and driving the active
// console, with VNC authentication, VeNCrypt over TLS and x509 certificate-name access lists.
// The records and the operations its own files share are in ui/vnc-int.h.
#pragma once

struct DisplayHub;
struct Monitor;
struct OObject;

// vnc.cpp. A null hub means the global server.
// Makes the server for the hub, loads its keyboard layout (exit 1 when it cannot be read) and
// registers its display listener.
void vnc_display_setup(DisplayHub *hub);
// Opens the server on a display string ("none", [host]:N, unix:PATH, with ",password", ",reverse",
// ",tls", ",x509=DIR", ",x509verify=DIR", ",acl" and ",to=N"); 0, or -1 after printing why.
int vnc_open_display(DisplayHub *hub, const char *display);
// Stops listening; connected viewers stay.
void vnc_display_close(DisplayHub *hub);
// The only way a password reaches the server; empty or none clears it. 0, or -1 without a server.
int vnc_set_password(DisplayHub *hub, const char *password);
// The listening socket's numeric "host:service", allocated; none when it has no address.
char *vnc_display_local_addr(DisplayHub *hub);

// The monitor's "info vnc".
void do_info_vnc(Monitor *mon, OObject **ret_data);
void do_info_vnc_print(Monitor *mon, const OObject *data);
