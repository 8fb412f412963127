// Run state: listeners, reset handlers, the serving order of requests, -no-shutdown, -no-reboot
// and the one-time boot order.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/alarm-timer.h"
#include "core/boot-order.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-common.h"
#include "fake_host_time.h"

namespace {

// Shared log that the callbacks append to and the tests compare whole, so order and repeats are
// checked together. SetUp empties it.
std::vector<std::string> events;

// Puts the run state's globals into a known condition before each test and takes the registered
// callbacks out afterwards. Reset handlers and system event listeners are not tracked here, so a
// test that adds them removes them itself.
struct RunStateFixture : ::testing::Test {
    std::vector<RunStateListener *> listeners;

    void SetUp() override
    {
        // Time comes from the fake source, so starting and stopping the machine does not depend on
        // the host's clock.
        host_time_source_set(&FakeHostTime::source);
        timers_state = {};
        vm_running = 0;
        // The settings and request flags are globals that outlive a test; a request left over from
        // one would be served in the next.
        settings.no_shutdown = settings.no_reboot = 0;
        shutdown_requested = 0;
        reset_requested = 0;
        powerdown_requested = 0;
        debug_requested = 0;
        events.clear();
    }
    void TearDown() override
    {
        for (RunStateListener *l : listeners)
            runstate_listener_remove(l);
        powerdown_handler_set(nullptr, nullptr);
        vm_running = 0;
        host_time_source_set(nullptr);
    }
    // One line per call, such as "A stop 0": the name given at registration, the direction and the
    // reason.
    static void listener(void *opaque, int running, int reason)
    {
        events.push_back(std::string(static_cast<const char *>(opaque)) + (running ? " start " : " stop ") +
                         std::to_string(reason));
    }
    // The name pointer itself is the callback's argument, so it must stay valid until the listener
    // is removed; string literals do. The handle is kept for TearDown.
    void listen(const char *name) { listeners.push_back(runstate_listener_add(listener, (void *)name)); }
};

TEST_F(RunStateFixture, ListenersHearEachTransitionOnceNewestFirst)
{
    listen("A");
    listen("B");
    vm_start();
    // The machine is already running, so this call is not announced. The second vm_stop is silent
    // in the same way: it would otherwise have added "stop 0" lines.
    vm_start();
    vm_stop(EXIT_REQUESTED);
    vm_stop(0);
    EXPECT_EQ(events, (std::vector<std::string>{"B start 0", "A start 0", "B stop 65536", "A stop 65536"}));

    // A removed listener hears nothing more.
    runstate_listener_remove(listeners[1]);
    // Dropped from the list too, or TearDown would remove the same listener a second time.
    listeners.pop_back();
    events.clear();
    vm_start();
    EXPECT_EQ(events, (std::vector<std::string>{"A start 0"}));
}

void reset_named(void *opaque) { events.push_back(static_cast<const char *>(opaque)); }
// Takes itself off the list while the list is being run, which must not disturb the handlers after
// it.
void reset_self_removing(void *opaque)
{
    events.push_back(static_cast<const char *>(opaque));
    reset_handler_remove(reset_self_removing, opaque);
}

TEST_F(RunStateFixture, ResetHandlersRunInRegistrationOrder)
{
    // The handlers are told apart by function and pointer together: a and c share reset_named, so
    // removal has to pass the same pointer that was registered.
    static const char a[] = "a", b[] = "b", c[] = "c";
    reset_handler_add(reset_named, (void *)a);
    reset_handler_add(reset_self_removing, (void *)b);
    reset_handler_add(reset_named, (void *)c);
    reset_handlers_run();
    reset_handlers_run();
    // b runs in the first pass, removes itself and is missing from the second; c still runs in
    // both.
    EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "c", "a", "c"}));
    reset_handler_remove(reset_named, (void *)a);
    reset_handler_remove(reset_named, (void *)a);   // no such entry any more: nothing happens
    reset_handler_remove(reset_named, (void *)c);
    events.clear();
    reset_handlers_run();
    EXPECT_TRUE(events.empty());
}

void powerdown_handler(void *opaque) { events.push_back(std::string("powerdown ") + static_cast<const char *>(opaque)); }

void record_system_event(void *, int event) { events.push_back("event " + std::to_string(event)); }

TEST_F(RunStateFixture, SystemEventsAnnounceTheServedRequestsAndTheStop)
{
    // The fixture does not know this listener, so it is removed by hand below, and the start and
    // stop after that must leave the log empty.
    SystemEventListener *l = system_event_listener_add(record_system_event, nullptr);
    settings.no_shutdown = 1;
    vm_start();
    request_debug();
    request_shutdown();
    request_reset();
    request_powerdown();
    EXPECT_EQ(requests_serve(), 0);
    // The debug stop is announced once: the shutdown under -no-shutdown finds the machine stopped.
    EXPECT_EQ(events, (std::vector<std::string>{"event 0", "event 4", "event 1", "event 2", "event 3"}));
    system_event_listener_remove(l);
    events.clear();
    vm_start();
    vm_stop(0);
    EXPECT_TRUE(events.empty());
    settings.no_shutdown = 0;
}

TEST_F(RunStateFixture, RequestsAreServedInOrderAfterOnePass)
{
    static const char reset[] = "reset";
    static const char board[] = "board";
    powerdown_handler_set(powerdown_handler, (void *)board);
    reset_handler_add(reset_named, (void *)reset);
    listen("L");

    // One combination of requests and its outcome: want_end is the result of requests_serve, want
    // the log, and the two last flags tell which requests are still pending afterwards.
    struct Case {
        const char *what;
        bool debug, shutdown, reset, powerdown;
        int no_shutdown;
        int want_end;
        std::vector<std::string> want;
        bool reset_left, powerdown_left;
    };
    // Reason 65538 belongs to the debug stop. In the first row the shutdown adds no "L stop 0",
    // because the debug request has already stopped the machine.
    const Case cases[] = {
        {"all four, -no-shutdown", true, true, true, true, 1, 0,
         {"L stop 65538", "reset", "powerdown board"}, false, false},
        {"shutdown ends the loop before reset and power-down", false, true, true, true, 0, 1,
         {"L stop 0"}, true, true},
        {"debug then reset", true, false, true, false, 0, 0, {"L stop 65538", "reset"}, false, false},
        {"-no-shutdown stops the machine", false, true, false, false, 1, 0, {"L stop 0"}, false, false},
        {"power-down only", false, false, false, true, 0, 0, {"powerdown board"}, false, false},
    };
    for (const Case &c : cases) {
        vm_start();
        // Cleared after vm_start, so the start announcement stays out of the comparison.
        events.clear();
        settings.no_shutdown = c.no_shutdown;
        if (c.debug)
            request_debug();
        if (c.shutdown)
            request_shutdown();
        if (c.reset)
            request_reset();
        if (c.powerdown)
            request_powerdown();
        EXPECT_TRUE(requests_pending()) << c.what;
        int end = requests_serve();
        // Stop the machine so a shutdown that ended the loop shows in the list like the others.
        if (end)
            vm_stop(0);
        EXPECT_EQ(end, c.want_end) << c.what;
        EXPECT_EQ(events, c.want) << c.what;
        EXPECT_EQ(reset_requested != 0, c.reset_left) << c.what;
        EXPECT_EQ(powerdown_requested != 0, c.powerdown_left) << c.what;
        // In the second row the shutdown ends the pass early and leaves these two set; without
        // clearing them the next row would serve them as its own.
        reset_requested = 0;
        powerdown_requested = 0;
        // With reset and power-down cleared by hand, this shows that the served shutdown and debug
        // requests have left nothing pending.
        EXPECT_FALSE(requests_pending()) << c.what;
    }
    reset_handler_remove(reset_named, (void *)reset);
}

TEST_F(RunStateFixture, NoShutdownOnlyCoversTheFirstShutdown)
{
    vm_start();
    settings.no_shutdown = 1;
    request_shutdown();
    request_shutdown();   // asked twice before it is served: served once
    // The first shutdown stops the machine but returns 0, so the main loop would go on. Serving it
    // also uses up -no-shutdown, which is why the next request returns 1.
    EXPECT_EQ(requests_serve(), 0);
    EXPECT_EQ(vm_running, 0);
    request_shutdown();
    EXPECT_EQ(requests_serve(), 1);
}

TEST_F(RunStateFixture, NoRebootTurnsResetIntoShutdown)
{
    settings.no_reboot = 1;
    request_reset();
    // Checked before anything is served: the request itself is turned into a shutdown when it is
    // made.
    EXPECT_EQ(reset_requested, 0);
    EXPECT_EQ(shutdown_requested, 1);
    EXPECT_EQ(requests_serve(), 1);
}

// Kept apart from events and not cleared by the fixture.
std::vector<std::string> boot_orders;
int record_boot_order(void *, const char *order)
{
    boot_orders.push_back(order);
    return 0;
}

TEST_F(RunStateFixture, BootOnceRestoresTheOrderOnTheFirstResetOnly)
{
    // -22 is -EINVAL on Linux.
    EXPECT_EQ(boot_order_change("c"), -22);   // no board hook yet
    boot_order_handler_install(record_boot_order, nullptr);
    boot_order_restore_register("cad");
    // The first pass hands "cad" to the hook; the second must not call it again, so one entry is
    // expected.
    reset_handlers_run();
    reset_handlers_run();
    EXPECT_EQ(boot_orders, (std::vector<std::string>{"cad"}));
    // Later tests must not find this hook still installed.
    boot_order_handler_install(nullptr, nullptr);
}

} // namespace

namespace {

TEST_F(RunStateFixture, TerminationSignalsRequestAShutdownAndChildrenAreReaped)
{
    signals_install_termination();
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        shutdown_requested = 0;
        // A process that signals itself, with the signal unblocked and no other thread to take it,
        // has it delivered before kill returns, so the flag can be checked at once.
        ASSERT_EQ(kill(getpid(), sig), 0);
        EXPECT_EQ(shutdown_requested, 1) << sig;
        EXPECT_EQ(requests_serve(), 1) << sig;
    }

    pid_t child = fork();
    if (child == 0)
        _exit(3);
    // The handler reaps it: nobody is left for us to wait for.
    // (A zombie still answers kill 0; a reaped child does not.)
    for (int i = 0; i < 400 && kill(child, 0) == 0; i++)
        usleep(5000);
    // The loop above waits at most 400 times 5 ms, about two seconds. Clearing errno makes sure
    // that ECHILD comes from the waitpid below, and WNOHANG keeps that call from blocking if the
    // child still exists.
    errno = 0;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // A handler that reaps children would compete with the waitpid calls of later tests, so the
    // defaults are put back.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGCHLD})
        signal(sig, SIG_DFL);
}

} // namespace
