// The SMB share of a "user" network: a private directory with an smb.conf for the host's smbd,
// which the stack starts for each guest connection to port 139 of the SMB address.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "net/usernet.h"
#include "pluvo/pluvo.h"

static const char USERNET_SMBD[] = "/usr/sbin/smbd";

// Removes a directory tree without a shell and without following symbolic links.
static void remove_tree_at(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parent, name, 0);
        return;
    }
    if (DIR *d = fdopendir(fd)) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                remove_tree_at(dirfd(d), e->d_name);
        closedir(d);
    } else {
        close(fd);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

int usernet_smb_setup(UsernetState *s, const char *exported_dir, struct in_addr server)
{
    // A line break in the path would add lines of its own to smb.conf.
    for (const char *c = exported_dir; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f) {
            orva_error("invalid samba export directory: control characters are not allowed\n");
            return -1;
        }
    char dir[sizeof s->smb_dir];
    snprintf(dir, sizeof dir, "/tmp/orva-smb.%ld-%d-XXXXXX", long(getpid()), usernet_smb_instance++);
    if (!mkdtemp(dir)) {
        orva_error("could not create samba server dir '%s'\n", dir);
        return -1;
    }
    snprintf(s->smb_dir, sizeof s->smb_dir, "%s", dir);

    char conf[sizeof s->smb_dir + 16];
    snprintf(conf, sizeof conf, "%s/%s", s->smb_dir, "smb.conf");
    int fd = open(conf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        usernet_smb_cleanup(s);
        orva_error("could not create samba server configuration file '%s'\n", conf);
        return -1;
    }
    fprintf(f,
            "[global]\n"
            "private dir=%s\n"
            "smb ports=0\n"
            "socket address=127.0.0.1\n"
            "pid directory=%s\n"
            "lock directory=%s\n"
            "log file=%s/log.smbd\n"
            "smb passwd file=%s/smbpasswd\n"
            "security = share\n"
            "[orva]\n"
            "path=%s\n"
            "read only=no\n"
            "guest ok=yes\n",
            s->smb_dir, s->smb_dir, s->smb_dir, s->smb_dir, s->smb_dir, exported_dir);
    fclose(f);

    char command[sizeof s->smb_dir + sizeof USERNET_SMBD + 32];
    snprintf(command, sizeof command, "%s -s %s", USERNET_SMBD, conf);
    if (pluvo_add_exec(s->pluvo, 0, command, &server, 139) < 0) {
        usernet_smb_cleanup(s);
        orva_error("conflicting/invalid smbserver address\n");
        return -1;
    }
    return 0;
}

void usernet_smb_cleanup(UsernetState *s)
{
    if (!s->smb_dir[0])
        return;
    remove_tree_at(AT_FDCWD, s->smb_dir);
    s->smb_dir[0] = 0;
}
