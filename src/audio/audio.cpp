// Audio core: the driver table and the choice of driver, the options read from the environment,
// lazy initialisation at the first card, the audio timer, the run-state and exit hooks, logging,
// the consistency reporter and the -audio-help listing.
#include "audio/audio.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "audio/audio-int.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "exec/cpu-loop.h"
#include "monitor/monitor-io.h"
#include "state/savevm.h"

// Sets up and steers one shared audio state: audio_core holds the voice lists, driver and timer,
// and audio_conf holds the settings. Registering the first sound card runs the initialisation,
// which reads the environment into audio_conf, checks the result, picks a driver and installs the
// timer, run-state and exit hooks. From then on the timer tick drives mixing through audio_run,
// while run-state changes switch enabled voices on or off and decide again whether the timer is
// needed. The help listing goes through the same option tables but opens no driver.
AudioCore audio_core;

// Built-in defaults, overwritten in place through the pointers in audio_options. period_ns starts
// at 0 because audio_init derives it from period_hertz once the environment has been read.
AudioConfig audio_conf = {
    .fixed_out = {.enabled = 1, .nb_voices = 1, .greedy = 1, .settings = {44100, 2, AUD_FMT_S16, 0}},
    .fixed_in = {.enabled = 1, .nb_voices = 1, .greedy = 1, .settings = {44100, 2, AUD_FMT_S16, 0}},
    .period_hertz = 250,
    .period_ns = 0,
    .plive = 0,
    .log_to_monitor = 0,
    .try_poll_out = 1,
    .try_poll_in = 1,
};

const MixVolume nominal_volume = {0, MIXENG_UNITY, MIXENG_UNITY};

// "sdl" is built but left out: it can be neither named nor chosen by default.
const AudioDriver *const audio_drivers[] = {&oss_audio_driver, &no_audio_driver, &wav_audio_driver};
const int audio_driver_count = sizeof(audio_drivers) / sizeof(audio_drivers[0]);

namespace {

// The valp pointers aim straight into audio_conf, so processing an entry changes the live setting
// and printing it shows the value in force. The entry with a null name ends the table; the loops
// stop on nothing else. The trailing members left out here start as zero, so audio_process_options
// finds a null overriddenp and points it at the entry's own flag.
AudioOption audio_options[] = {
    {"DAC_FIXED_SETTINGS", AUD_OPT_BOOL, &audio_conf.fixed_out.enabled, "Use fixed settings for host DAC"},
    {"DAC_FIXED_FREQ", AUD_OPT_INT, &audio_conf.fixed_out.settings.freq, "Frequency for fixed host DAC"},
    {"DAC_FIXED_FMT", AUD_OPT_FMT, &audio_conf.fixed_out.settings.fmt, "Format for fixed host DAC"},
    {"DAC_FIXED_CHANNELS", AUD_OPT_INT, &audio_conf.fixed_out.settings.nchannels,
     "Number of channels for fixed DAC (1 - mono, 2 - stereo)"},
    {"DAC_VOICES", AUD_OPT_INT, &audio_conf.fixed_out.nb_voices, "Number of voices for DAC"},
    {"DAC_TRY_POLL", AUD_OPT_BOOL, &audio_conf.try_poll_out, "Attempt using poll mode for DAC"},
    {"ADC_FIXED_SETTINGS", AUD_OPT_BOOL, &audio_conf.fixed_in.enabled, "Use fixed settings for host ADC"},
    {"ADC_FIXED_FREQ", AUD_OPT_INT, &audio_conf.fixed_in.settings.freq, "Frequency for fixed host ADC"},
    {"ADC_FIXED_FMT", AUD_OPT_FMT, &audio_conf.fixed_in.settings.fmt, "Format for fixed host ADC"},
    {"ADC_FIXED_CHANNELS", AUD_OPT_INT, &audio_conf.fixed_in.settings.nchannels,
     "Number of channels for fixed ADC (1 - mono, 2 - stereo)"},
    {"ADC_VOICES", AUD_OPT_INT, &audio_conf.fixed_in.nb_voices, "Number of voices for ADC"},
    {"ADC_TRY_POLL", AUD_OPT_BOOL, &audio_conf.try_poll_in, "Attempt using poll mode for ADC"},
    {"TIMER_PERIOD", AUD_OPT_INT, &audio_conf.period_hertz, "Timer period in HZ (0 - use lowest possible)"},
    {"PLIVE", AUD_OPT_BOOL, &audio_conf.plive, "(undocumented)"},
    {"LOG_TO_MONITOR", AUD_OPT_BOOL, &audio_conf.log_to_monitor,
     "Print logging messages to monitor instead of stderr"},
    {nullptr, 0, nullptr, nullptr},
};

// Indexed directly by the AUD_FMT_* value, so the order must follow those constants. Callers check
// the range U8 to S32 before indexing.
const char *const FORMAT_NAMES[] = {"U8", "S8", "U16", "S16", "U32", "S32"};

// The audio section carries no data; it only has to be present in a saved state.
const StateField audio_state_fields[] = {{}};
const StateDescription vmstate_audio = {
    .name = "audio",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .fields = audio_state_fields,
};

// Upper-cases the prefix behind "ORVA_": "wav" becomes "ORVA_WAV", and audio_process_options then
// adds "_" and the option name, as in ORVA_WAV_PATH.
std::string audio_env_prefix(const char *prefix)
{
    std::string s = "ORVA_";
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (const char *p = prefix; *p; p++)
        s += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return s;
}

// Leading blanks, an optional sign, then decimal digits up to the first other character; no
// range check (the value wraps as the digits run on).
int audio_env_int(const char *text)
{
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    // Accumulating in unsigned keeps overflow defined, where signed overflow would not be. "-12"
    // collects 12, and 0u - 12 converts back to -12. Text without leading digits, such as "yes",
    // gives 0, which also turns a boolean option off.
    unsigned value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + static_cast<unsigned>(*text++ - '0');
    return static_cast<int>(negative ? 0u - value : value);
}

// Matches a format name regardless of case. An unknown name leaves the option at defval and
// reports it as not overridden, so the help listing goes on calling the value a default.
int audio_env_format(const char *text, int defval, int *overridden)
{
    // Runs parallel to codes: a name and its constant must sit at the same index, and the loop
    // bound of 6 must match both arrays.
    static const char *const lower[] = {"u8", "u16", "u32", "s8", "s16", "s32"};
    static const int codes[] = {AUD_FMT_U8, AUD_FMT_U16, AUD_FMT_U32, AUD_FMT_S8, AUD_FMT_S16, AUD_FMT_S32};
    for (int i = 0; i < 6; i++) {
        if (!strcasecmp(text, lower[i])) {
            *overridden = 1;
            return codes[i];
        }
    }
    AUD_log("audio", "Bogus audio format `%s' using %s\n", text, audio_format_name(defval));
    *overridden = 0;
    return defval;
}

// A maximum of INT_MAX stands for no practical limit and is worded that way instead of being
// printed as a number.
void audio_pp_nb_voices(const char *typ, int nb)
{
    switch (nb) {
    case 0: printf("Does not support %s\n", typ); break;
    case 1: printf("One %s voice\n", typ); break;
    case INT_MAX: printf("Theoretically supports many %s voices\n", typ); break;
    default: printf("Theoretically supports upto %d %s voices\n", nb, typ); break;
    }
}

// Cuts the requested number of playback voices down to what the driver offers: a request for 4
// with a maximum of 1 becomes 1, and a maximum of 0 leaves none. A request within the limit is
// kept.
void audio_init_nb_voices_out(AudioCore *s, const AudioDriver *drv)
{
    int max_voices = drv->max_voices_out;
    int voice_size = drv->voice_size_out;
    if (s->nb_hw_voices_out > max_voices) {
        if (!max_voices)
            AUD_log("audio", "Driver `%s' does not support playback\n", drv->name);
        else
            AUD_log("audio", "Driver `%s' does not support %d playback voices, max %d\n", drv->name, s->nb_hw_voices_out,
                  max_voices);
        s->nb_hw_voices_out = max_voices;
    }
    // A driver that offers voices must also give the size of its per-voice data. If that size is
    // zero the count is forced to 0, so no voice is set up with missing storage.
    if (audio_check_failed("audio_init_nb_voices_out", !voice_size && max_voices)) {
        AUD_log("audio", "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_voices);
        s->nb_hw_voices_out = 0;
    }
    // The opposite mismatch is only reported, because a maximum of 0 has already brought the voice
    // count down to 0 above.
    if (audio_check_failed("audio_init_nb_voices_out", voice_size && !max_voices))
        AUD_log("audio", "drv=`%s' voice_size=%d max_voices=0\n", drv->name, voice_size);
}

// Capture counterpart of audio_init_nb_voices_out. The one difference is that a driver without any
// capture support lowers the count to 0 silently, while playback logs that case.
void audio_init_nb_voices_in(AudioCore *s, const AudioDriver *drv)
{
    int max_voices = drv->max_voices_in;
    int voice_size = drv->voice_size_in;
    if (s->nb_hw_voices_in > max_voices) {
        if (max_voices)
            AUD_log("audio", "Driver `%s' does not support %d capture voices, max %d\n", drv->name, s->nb_hw_voices_in,
                  max_voices);
        s->nb_hw_voices_in = max_voices;
    }
    if (audio_check_failed("audio_init_nb_voices_in", !voice_size && max_voices)) {
        AUD_log("audio", "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_voices);
        s->nb_hw_voices_in = 0;
    }
    if (audio_check_failed("audio_init_nb_voices_in", voice_size && !max_voices))
        AUD_log("audio", "drv=`%s' voice_size=%d max_voices=0\n", drv->name, voice_size);
}

// Returns 0 on success and -1 on failure. The voice counts are cut and s->drv is set only after
// init has succeeded, so after a failed attempt the next candidate still starts from the
// configured counts.
int audio_driver_init(AudioCore *s, const AudioDriver *drv)
{
    // The options must be read before init, so that the driver opens with the values from the
    // environment.
    if (drv->options)
        audio_process_options(drv->name, drv->options);
    // The returned pointer is the driver's own state and is handed back to its fini at exit. Null
    // means failure, so a driver without state still has to return something non-null.
    s->drv_opaque = drv->init();
    if (!s->drv_opaque) {
        AUD_log("audio", "Could not init `%s' audio driver\n", drv->name);
        return -1;
    }
    audio_init_nb_voices_out(s, drv);
    audio_init_nb_voices_in(s, drv);
    s->drv = drv;
    return 0;
}

void audio_timer_tick(void *opaque)
{
    auto *s = static_cast<AudioCore *>(opaque);
    audio_run("timer");
    // Re-arming here keeps the ticks going. The clock is read again after the mixing, so the
    // period counts from the end of the work, not from its start.
    timer_arm(s->ts, clock_read(vm_clock) + audio_conf.period_ns);
}

// Runs when the machine starts or stops. Voices that are not enabled are skipped, and the enabled
// flags are not written here, so the same voices can be switched on again when the machine
// resumes.
void audio_vm_state_changed(void *opaque, int running, int)
{
    auto *s = static_cast<AudioCore *>(opaque);
    int op = running ? VOICE_ENABLE : VOICE_DISABLE;
    s->vm_running = running;
    for (HostVoiceOut *hw = s->hw_head_out; hw; hw = hw->next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_out(hw, op, audio_conf.try_poll_out);
    }
    for (HostVoiceIn *hw = s->hw_head_in; hw; hw = hw->next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_in(hw, op, audio_conf.try_poll_in);
    }
    // Has to come after the control calls: they are told whether to try poll mode, and the timer
    // decision depends on each voice's poll_mode.
    audio_reset_timer();
}

// Every host voice is finished, enabled or not, and every capture client once: a WAV file whose
// playback stopped long before exit still gets its lengths.
void audio_atexit()
{
    AudioCore *s = &audio_core;
    for (HostVoiceOut *hw = s->hw_head_out; hw; hw = hw->next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE, audio_conf.try_poll_out);
        // hw->next is read after this call returns, so fini_out must not free the voice itself.
        // The same holds for fini_in below, and for destroy with its callback record.
        hw->pcm_ops->fini_out(hw);
    }
    for (CaptureVoice *cap = s->cap_head; cap; cap = cap->next) {
        for (CaptureCallback *cb = cap->cb_head; cb; cb = cb->next)
            cb->ops.destroy(cb->opaque);
    }
    for (HostVoiceIn *hw = s->hw_head_in; hw; hw = hw->next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE, audio_conf.try_poll_in);
        hw->pcm_ops->fini_in(hw);
    }
    // The driver goes last because the voices above still use it while they finish. s->drv is null
    // if exit comes before a driver was started.
    if (s->drv)
        s->drv->fini(s->drv_opaque);
}

// Runs once, from the first AUD_register_soundcard call. The order matters: the environment is
// read before the values are checked, and the voice counts are settled before a driver cuts them
// down.
void audio_init()
{
    AudioCore *s = &audio_core;
    s->hw_head_out = nullptr;
    s->hw_head_in = nullptr;
    s->cap_head = nullptr;
    // The list heads are cleared before the hook is registered, so audio_atexit can walk them even
    // if the process exits before any voice exists.
    atexit(audio_atexit);

    s->ts = timer_alloc(vm_clock, audio_timer_tick, s);
    if (!s->ts)
        hardware_error_abort("Could not create audio timer");

    audio_process_options("AUDIO", audio_options);
    audio_check_host_settings("audio", "DAC", &audio_conf.fixed_out.settings.freq,
                              &audio_conf.fixed_out.settings.nchannels, 44100, 2);
    audio_check_host_settings("audio", "ADC", &audio_conf.fixed_in.settings.freq,
                              &audio_conf.fixed_in.settings.nchannels, 44100, 2);

    // The counts are copied so that a driver can lower them without changing the configuration.
    // Playback falls back to at least one voice, while capture may be zero.
    s->nb_hw_voices_out = audio_conf.fixed_out.nb_voices;
    s->nb_hw_voices_in = audio_conf.fixed_in.nb_voices;
    if (s->nb_hw_voices_out <= 0) {
        AUD_log("audio", "Bogus number of playback voices %d, setting to 1\n", audio_conf.fixed_out.nb_voices);
        s->nb_hw_voices_out = 1;
    }
    if (s->nb_hw_voices_in <= 0) {
        AUD_log("audio", "Bogus number of capture voices %d, setting to 0\n", audio_conf.fixed_in.nb_voices);
        s->nb_hw_voices_in = 0;
    }

    bool done = false;
    // The name must match a table entry exactly, including case. An unknown name, or a known
    // driver that fails to start, leaves done false and the search below takes over.
    if (const char *drvname = getenv("ORVA_AUDIO_DRV")) {
        bool found = false;
        for (int i = 0; i < audio_driver_count; i++) {
            if (!strcmp(drvname, audio_drivers[i]->name)) {
                done = !audio_driver_init(s, audio_drivers[i]);
                found = true;
                break;
            }
        }
        if (!found) {
            AUD_log("audio", "Unknown audio driver `%s'\n", drvname);
            AUD_log("audio", "Run with -audio-help to list available drivers\n");
        }
    }
    // Tries the drivers in table order, skipping those not marked as possible defaults, and stops
    // at the first that starts. The table order is therefore the order of preference.
    for (int i = 0; !done && i < audio_driver_count; i++) {
        if (audio_drivers[i]->can_be_default)
            done = !audio_driver_init(s, audio_drivers[i]);
    }
    // Last resort when nothing has started. If even no_audio_driver fails there is nothing left to
    // run on, and start-up is aborted.
    if (!done) {
        if (audio_driver_init(s, &no_audio_driver))
            hardware_error_abort("Could not initialize audio subsystem");
        AUD_log("audio", "warning: Using timer based audio emulation\n");
    }

    if (audio_conf.period_hertz <= 0) {
        if (audio_conf.period_hertz < 0)
            AUD_log("audio", "warning: Timer period is negative - %d treating as zero\n", audio_conf.period_hertz);
        // One nanosecond is the shortest period that still moves the deadline forward, which is
        // how "lowest possible" is carried out.
        audio_conf.period_ns = 1;
    } else {
        // Turns a rate into a period in nanoseconds: the default of 250 Hz gives 1000000000 / 250
        // = 4000000 ns, or 4 ms.
        audio_conf.period_ns = static_cast<int64_t>(u64_mul_div(1, 1000000000, audio_conf.period_hertz));
    }

    if (!runstate_listener_add(audio_vm_state_changed, s))
        AUD_log("audio", "warning: Could not register change state handler\n"
              "(Audio can continue looping even after stopping the VM)\n");

    s->card_head = nullptr;
    vmstate_register_description(0, &vmstate_audio, s);
    // Set last; AUD_register_soundcard tests this flag to decide whether to initialise.
    s->initialised = 1;
}

}  // namespace

// Never returns null: a value out of range is logged and named "S16", so the result can go
// straight into a format string.
const char *audio_format_name(int fmt)
{
    if (fmt >= AUD_FMT_U8 && fmt <= AUD_FMT_S32)
        return FORMAT_NAMES[fmt];
    AUD_log("audio", "Bogus audfmt %d returning S16\n", fmt);
    return "S16";
}

// The monitor whose command is running, else the default one; null without any monitor.
Monitor *audio_monitor()
{
    return current_monitor;
}

// A null tag leaves out the prefix, which lets a caller build one line from several calls. No
// newline is added; the format has to carry it.
void AUD_vlog(const char *tag, const char *fmt, va_list ap)
{
    if (audio_conf.log_to_monitor) {
        if (tag)
            monitor_printf(audio_monitor(), "%s: ", tag);
        monitor_vprintf(audio_monitor(), fmt, ap);
        return;
    }
    if (tag)
        fprintf(stderr, "%s: ", tag);
    vfprintf(stderr, fmt, ap);
}

void AUD_log(const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog(tag, fmt, ap);
    va_end(ap);
}

// Returns cond unchanged, so it can wrap the condition of an if. The long notice appears once per
// process, while the function name and "Context:" are printed on every failure, and the caller is
// expected to log the details next.
int audio_check_failed(const char *funcname, int cond)
{
    static int shown;
    if (cond) {
        AUD_log(nullptr, "A bug was just triggered in %s\n", funcname);
        if (!shown) {
            shown = 1;
            AUD_log(nullptr, "Save all your work and restart without audio\n");
            AUD_log(nullptr, "Please send a bug report to orva-audio@lists.orva.invalid\n");
            AUD_log(nullptr, "I am sorry\n");
        }
        AUD_log(nullptr, "Context:\n");
    }
    return cond;
}

// Returns zeroed memory, or null when the arguments are refused. Zero counts and sizes are refused
// along with negative ones, so callers must not ask for an empty array.
void *audio_calloc(const char *funcname, int nmemb, size_t size)
{
    // Tests by division, because the product itself could wrap. With a 64-bit size_t, 4 elements
    // of 2^62 bytes would multiply to 0, but 2^62 exceeds SIZE_MAX / 4 and is caught.
    bool overflow = nmemb > 0 && size > 0 && size > SIZE_MAX / static_cast<size_t>(nmemb);
    size_t len = static_cast<size_t>(nmemb) * size;
    if (audio_check_failed("audio_calloc", !nmemb || !size || nmemb < 0 || overflow)) {
        AUD_log(nullptr, "%s passed invalid arguments to audio_calloc\n", funcname);
        AUD_log(nullptr, "nmemb=%d size=%zu (len=%zu)\n", nmemb, size, len);
        return nullptr;
    }
    return mem_alloc_zeroed(len);
}

// Looks up one environment variable per entry and writes its value through valp; an unset variable
// leaves the default alone. Running it again on the same table is fine, as audio_print_help may
// do, since the flags are set afresh.
void audio_process_options(const char *prefix, AudioOption *opt)
{
    if (audio_check_failed("audio_process_options", !prefix)) {
        AUD_log("audio", "prefix = NULL\n");
        return;
    }
    if (audio_check_failed("audio_process_options", !opt)) {
        AUD_log("audio", "opt = NULL\n");
        return;
    }
    std::string env_prefix = audio_env_prefix(prefix);
    for (; opt->name; opt++) {
        if (!opt->valp) {
            AUD_log("audio", "Option value pointer for `%s' is not set\n", opt->name);
            continue;
        }
        std::string name = env_prefix + "_" + opt->name;
        const char *value = getenv(name.c_str());
        int overridden = 0;
        switch (opt->tag) {
        case AUD_OPT_BOOL:
        case AUD_OPT_INT:
            if (value) {
                *static_cast<int *>(opt->valp) = audio_env_int(value);
                overridden = 1;
            }
            break;
        case AUD_OPT_FMT:
            if (value) {
                // The present value doubles as the fallback, so a misspelt format keeps what was
                // there.
                int *fmtp = static_cast<int *>(opt->valp);
                *fmtp = audio_env_format(value, *fmtp, &overridden);
            }
            break;
        case AUD_OPT_STR:
            // Stores the pointer from getenv, not a copy, so the string belongs to the environment
            // and must not be freed or modified through the option.
            if (value) {
                *static_cast<const char **>(opt->valp) = value;
                overridden = 1;
            }
            break;
        default: AUD_log("audio", "Bad value tag for option `%s' - %d\n", opt->name, opt->tag); break;
        }
        // An entry may name a flag of its own to learn whether it was set; otherwise the built-in
        // one is used. The flag is cleared as well as set, so it reflects the latest pass.
        if (!opt->overriddenp)
            opt->overriddenp = &opt->overridden;
        *opt->overriddenp = overridden;
    }
}

void audio_print_options(const char *prefix, AudioOption *opt)
{
    if (!prefix) {
        AUD_log("audio", "No prefix specified\n");
        return;
    }
    if (!opt) {
        AUD_log("audio", "No options\n");
        return;
    }
    std::string uprefix = audio_env_prefix(prefix);
    for (; opt->name; opt++) {
        // Says "current" only if audio_process_options found a usable value in the environment. A
        // table that was never processed has no flag pointer and shows "default".
        const char *state = opt->overriddenp && *opt->overriddenp ? "current" : "default";
        printf("  %s_%s: ", uprefix.c_str(), opt->name);
        switch (opt->tag) {
        case AUD_OPT_BOOL: printf("boolean, %s = %d\n", state, *static_cast<int *>(opt->valp)); break;
        case AUD_OPT_INT: printf("integer, %s = %d\n", state, *static_cast<int *>(opt->valp)); break;
        case AUD_OPT_FMT:
            printf("format, %s = %s, (one of: U8 S8 U16 S16 U32 S32)\n", state,
                   audio_format_name(*static_cast<int *>(opt->valp)));
            break;
        case AUD_OPT_STR: {
            const char *text = *static_cast<const char **>(opt->valp);
            printf("string, %s = %s\n", state, text ? text : "(not set)");
            break;
        }
        default:
            printf("???\n");
            AUD_log("audio", "Bad value tag for option %s_%s %d\n", uprefix.c_str(), opt->name, opt->tag);
            break;
        }
        printf("    %s\n", opt->descr);
    }
}

void audio_print_settings(const AudioSettings *as)
{
    AUD_log("audio", "frequency=%d nchannels=%d fmt=", as->freq, as->nchannels);
    // Checks the range itself instead of calling audio_format_name, which would log a message in
    // the middle of this line and show a bad value as S16.
    if (as->fmt >= AUD_FMT_U8 && as->fmt <= AUD_FMT_S32)
        AUD_log(nullptr, "%s", FORMAT_NAMES[as->fmt]);
    else
        AUD_log(nullptr, "invalid(%d)", as->fmt);
    AUD_log(nullptr, " endianness=");
    AUD_log(nullptr, "%s", as->endianness == 0 ? "little" : as->endianness == 1 ? "big" : "invalid");
    AUD_log(nullptr, "\n");
}

// Returns 0 if the settings are usable and -1 otherwise: one or two channels, endianness 0 or 1, a
// known format and a positive frequency. Nothing is corrected here, unlike in
// audio_check_host_settings.
int audio_validate_settings(const AudioSettings *as)
{
    bool invalid = as->nchannels != 1 && as->nchannels != 2;
    invalid |= as->endianness != 0 && as->endianness != 1;
    invalid |= as->fmt < AUD_FMT_U8 || as->fmt > AUD_FMT_S32;
    invalid |= as->freq <= 0;
    return invalid ? -1 : 0;
}

// A zero rate used to divide by zero in the ratios and converters, and a third channel had no
// conversion routine: such values are refused like a card's and the fallback kept.
void audio_check_host_settings(const char *tag, const char *what, int *freq, int *nchannels, int def_freq,
                               int def_nchannels)
{
    if (*freq <= 0) {
        AUD_log(tag, "Bogus %s frequency %d, using %d\n", what, *freq, def_freq);
        *freq = def_freq;
    }
    if (*nchannels != 1 && *nchannels != 2) {
        AUD_log(tag, "Bogus %s channel count %d, using %d\n", what, *nchannels, def_nchannels);
        *nchannels = def_nchannels;
    }
}

// The timer is needed only while some enabled voice is not in poll mode. The search ends at the
// first such voice; if there is none, the timer is cancelled. Call this after changing a voice's
// enabled or poll_mode state.
void audio_reset_timer()
{
    AudioCore *s = &audio_core;
    bool needed = false;
    for (HostVoiceOut *hw = s->hw_head_out; hw && !needed; hw = hw->next)
        needed = hw->enabled && !hw->poll_mode;
    for (HostVoiceIn *hw = s->hw_head_in; hw && !needed; hw = hw->next)
        needed = hw->enabled && !hw->poll_mode;
    // One tick ahead makes the timer fire almost at once; audio_timer_tick then settles into the
    // configured period.
    if (needed)
        timer_arm(s->ts, clock_read(vm_clock) + 1);
    else
        timer_cancel(s->ts);
}

void audio_run(const char *)
{
    audio_run_out();
    audio_run_in();
    audio_run_capture();
}

// The card keeps its own copy of the name, so the caller's string may go away. The card itself is
// linked, not copied, and must stay alive until AUD_unregister_soundcard.
void AUD_register_soundcard(const char *name, SoundCard *card)
{
    if (!audio_core.initialised)
        audio_init();
    card->name = str_dup(name);
    audio_list_insert_head(audio_core.card_head, card);
}

// Expects a card that is currently registered. The name is released and cleared, but the card's
// own memory stays with the caller.
void AUD_unregister_soundcard(SoundCard *card)
{
    audio_list_remove(audio_core.card_head, card);
    mem_free(card->name);
    card->name = nullptr;
}

// Reads the environment first so that the listing shows the values in force. It needs no earlier
// audio_init and starts no driver.
void audio_print_help()
{
    audio_process_options("AUDIO", audio_options);
    for (int i = 0; i < audio_driver_count; i++) {
        // A driver without options is skipped here because audio_process_options reports a null
        // table as an internal error.
        if (audio_drivers[i]->options)
            audio_process_options(audio_drivers[i]->name, audio_drivers[i]->options);
    }
    printf("Audio options:\n");
    audio_print_options("AUDIO", audio_options);
    printf("\n");
    printf("Available drivers:\n");
    for (int i = 0; i < audio_driver_count; i++) {
        const AudioDriver *d = audio_drivers[i];
        printf("Name: %s\n", d->name);
        printf("Description: %s\n", d->descr);
        audio_pp_nb_voices("playback", d->max_voices_out);
        audio_pp_nb_voices("capture", d->max_voices_in);
        if (d->options) {
            printf("Options:\n");
            audio_print_options(d->name, d->options);
        } else {
            printf("No options\n");
        }
        printf("\n");
    }
    printf("Options are settable through environment variables.\n"
           "Example:\n"
           "  export ORVA_AUDIO_DRV=wav\n"
           "  export ORVA_WAV_PATH=$HOME/tune.wav\n"
           "(for csh replace export with setenv in the above)\n"
           "  orva ...\n");
}
