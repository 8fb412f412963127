// Harness: saved-state streams as -incoming and loadvm take them, loaded into a "pc" board with
// many cards (every section such a machine registers). The board is built once, by the start-up
// itself from a command line; each input is loaded from memory as a migration stream is, the
// machine runs one event-loop pass (timers a load armed fire there), and then its own state,
// saved when it was built, is loaded back, which must always succeed: the next input meets the
// same machine.
//
// With ORVA_FUZZ_WRITE_SEEDS=DIR the harness writes its seeds into DIR and exits: each section
// of the built board alone, and regression streams made from them. With ORVA_FUZZ_HANG set, the
// input "hang" never ends (the check of libFuzzer's time limit).
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/startup.h"
#include "core/alarm-timer.h"
#include "core/event-loop.h"
#include "core/run-state.h"
#include "seed_files.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

const char HANG_INPUT[] = "hang";

struct MemoryStream {
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0;
    std::vector<uint8_t> *out = nullptr;

    static int get(void *o, uint8_t *buf, int64_t, int len)
    {
        auto *m = static_cast<MemoryStream *>(o);
        size_t n = m->size - m->pos < size_t(len) ? m->size - m->pos : size_t(len);
        memcpy(buf, m->data + m->pos, n);
        m->pos += n;
        return int(n);
    }
    static int put(void *o, const uint8_t *buf, int64_t, int len)
    {
        if (buf)
            static_cast<MemoryStream *>(o)->out->insert(static_cast<MemoryStream *>(o)->out->end(), buf, buf + len);
        return len;
    }
};

int load_stream(const uint8_t *data, size_t size)
{
    MemoryStream m;
    m.data = data;
    m.size = size;
    StateStream *s = stream_open_ops(&m, nullptr, MemoryStream::get, nullptr, nullptr, nullptr, nullptr);
    int ret = savevm_load_stream(s);
    stream_close(s);
    return ret;
}

// The sections a load can take back: every non-live one with a loader (RAM and block migration
// are live; what an input leaves in guest RAM harms nothing).
bool restorable(const SavevmSection *se)
{
    return !se->save_live_state && (se->vmsd || (se->save_state && se->load_state));
}

// One full-section record of the stream format; body_at receives where its fields start.
void put_section(StateStream *s, SavevmSection *se, std::vector<uint8_t> *out, size_t *body_at)
{
    stream_put_u8(s, STREAM_SECTION_FULL);
    stream_put_be32(s, unsigned(se->section_id));
    size_t len = strlen(se->idstr);
    stream_put_u8(s, int(len));
    stream_put_bytes(s, reinterpret_cast<const uint8_t *>(se->idstr), int(len));
    stream_put_be32(s, unsigned(se->instance_id));
    stream_put_be32(s, unsigned(se->version_id));
    stream_flush(s);
    if (body_at)
        *body_at = out->size();
    vmstate_save_section(s, se);
    stream_flush(s);
}

// A stream of the given sections (all restorable ones when only is null).
std::vector<uint8_t> save_sections(SavevmSection *only, size_t *body_at = nullptr)
{
    std::vector<uint8_t> out;
    MemoryStream m;
    m.out = &out;
    StateStream *s = stream_open_ops(&m, MemoryStream::put, nullptr, nullptr, nullptr, nullptr, nullptr);
    stream_put_be32(s, STREAM_MAGIC);
    stream_put_be32(s, STREAM_VERSION);
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (restorable(se) && (!only || se == only))
            put_section(s, se, &out, body_at);
    stream_put_u8(s, STREAM_EOF);
    stream_close(s);
    return out;
}

std::vector<uint8_t> pristine;
jmp_buf built;

// Takes the place of the main loop: the machine is built, its state is kept, and control goes
// back to the fuzzer's set-up (the start-up's frame is left, as the main loop never ends).
void machine_built()
{
    pristine = save_sections(nullptr);
    longjmp(built, 1);
}

void write_seeds(const char *dir)
{
    for (SavevmSection *se = savevm_first_section(); se; se = se->next) {
        if (!restorable(se))
            continue;
        size_t body = 0;
        std::vector<uint8_t> one = save_sections(se, &body);
        std::string name = std::string("section-") + se->idstr + "-" + std::to_string(se->instance_id);
        for (char &c : name)
            if (c == ' ')
                c = '_';
        write_seed(dir, name, one);
        if (!strcmp(se->idstr, "mc146818rtc")) {
            // next_second_time and the second timer 0, as a zeroed section has them.
            std::vector<uint8_t> zero = one;
            memset(&zero[body + 128 + 1 + 7 * 4 + 8 + 8], 0, 16);
            write_seed(dir, "regress-rtc-second-schedule-zero", zero);
            std::vector<uint8_t> cut(one.begin(), one.begin() + long(body + 140));
            write_seed(dir, "regress-rtc-cut-short", cut);
        }
        if (!strcmp(se->idstr, "virtio-net")) {
            // The MAC table's count, before the VLAN bitmap, has_vnet_hdr, the flags and the end.
            std::vector<uint8_t> huge = one;
            size_t count_at = huge.size() - 1 - (512 + 4 + 7) - 4;
            memset(&huge[count_at], 0xff, 4);
            huge.resize(count_at + 4 + 16);
            write_seed(dir, "regress-virtio-net-mac-count", huge);
        }
    }
    exit(0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string dir = make_scratch_dir("orva-savevm-fuzz");
    // A BIOS that never runs (the machine stays stopped) and a small disk for the storage cards.
    std::string bios = dir + "/bios.bin", disk = dir + "/disk.img";
    write_seed(dir, "bios.bin", std::vector<uint8_t>(64 * 1024));
    write_seed(dir, "disk.img", std::vector<uint8_t>(1 << 20));
    setenv("ORVA_AUDIO_DRV", "none", 1);
    std::string drives[] = {"file=" + disk + ",if=virtio,format=raw", "file=" + disk + ",if=scsi,format=raw",
                            "file=" + disk + ",if=ide,format=raw,index=1"};
    std::vector<std::string> args = {"orva", "-nodefaults", "-nographic", "-S", "-m", "32", "-bios", bios,
                                     "-serial", "null", "-parallel", "null", "-vga", "cirrus",
                                     "-net", "nic,model=virtio", "-net", "nic,model=e1000", "-net", "nic,model=rtl8139",
                                     "-net", "nic,model=pcnet", "-net", "nic,model=ne2k_pci", "-net", "nic,model=i82559er",
                                     "-net", "user", "-soundhw", "all", "-usb", "-usbdevice", "tablet",
                                     "-device", "virtio-balloon-pci", "-virtioconsole", "null",
                                     "-watchdog", "i6300esb", "-drive", drives[0], "-drive", drives[1], "-drive", drives[2]};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    startup_main_loop = machine_built;
    // libFuzzer's time limit is SIGALRM, and it keeps a handler it finds installed.
    alarm_timer_signal = SIGRTMIN;
    if (!setjmp(built))
        orva_main(int(argv.size() - 1), argv.data());
    unlink(bios.c_str());
    unlink(disk.c_str());
    rmdir(dir.c_str());
    if (const char *seeds = getenv("ORVA_FUZZ_WRITE_SEEDS"))
        write_seeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The check that a hang ends as libFuzzer's timeout, with the input kept: the machine's event
    // loop runs for ever, its host timer firing all the while.
    if (getenv("ORVA_FUZZ_HANG") && size == strlen(HANG_INPUT) && !memcmp(data, HANG_INPUT, size)) {
        vm_start();
        for (;;)
            main_loop_wait(0);
    }
    if (load_stream(data, size) >= 0) {
        // A loaded machine runs a moment: what its timers do with the stream's values shows.
        vm_start();
        main_loop_wait(0);
        vm_stop(0);
    }
    main_loop_wait(0);
    if (load_stream(pristine.data(), pristine.size()) < 0) {
        fprintf(stderr, "the board refused its own saved state\n");
        abort();
    }
    return 0;
}
