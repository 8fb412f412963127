// The error sink: messages reach the top target, streams nest and unwind, and error objects are
// kept, dropped or left to print as the top target decides.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

// A target that records its messages and keeps the first error object it is offered.
struct RecordingTarget {
    std::string text;
    OObject *kept = nullptr;
    int offers = 0;

    static void vprint(void *o, const char *fmt, va_list ap)
    {
        char buf[256];
        vsnprintf(buf, sizeof buf, fmt, ap);
        static_cast<RecordingTarget *>(o)->text += buf;
    }
    static ErrorOffer offer(void *o, OObject *error)
    {
        auto *t = static_cast<RecordingTarget *>(o);
        t->offers++;
        if (t->kept)
            return ERROR_OFFER_DROPPED;
        t->kept = error;
        return ERROR_OFFER_KEPT;
    }
    static constexpr ErrorTargetOps ops = {vprint, offer};
};

std::string contents(FILE *f)
{
    std::string text(size_t(ftell(f)), '\0');
    rewind(f);
    EXPECT_EQ(fread(text.data(), 1, text.size(), f), text.size());
    return text;
}

TEST(ErrorSink, TheTopTargetTakesMessagesAndErrorObjects)
{
    FILE *outer = tmpfile(), *inner = tmpfile();
    error_sink_push_stderr(outer);
    orva_error("to %s\n", "outer");
    error_sink_push_stderr(inner);
    orva_error("to inner\n");
    // A stream target leaves an error object to be printed by the one who made it.
    auto *object = reinterpret_cast<OObject *>(&outer);
    EXPECT_EQ(error_sink_offer(object), ERROR_OFFER_PRINT);

    RecordingTarget target;
    error_sink_push(&RecordingTarget::ops, &target);
    orva_error("to the target: %d\n", 7);
    EXPECT_EQ(error_sink_offer(object), ERROR_OFFER_KEPT);
    EXPECT_EQ(error_sink_offer(object), ERROR_OFFER_DROPPED);
    EXPECT_EQ(target.text, "to the target: 7\n");
    EXPECT_EQ(target.kept, object);
    EXPECT_EQ(target.offers, 2);

    orva_errors_to_previous();
    orva_error("inner again\n");
    orva_errors_to_previous();
    orva_error("outer again\n");
    orva_errors_to_previous();
    EXPECT_EQ(contents(inner), "to inner\ninner again\n");
    EXPECT_EQ(contents(outer), "to outer\nouter again\n");
    fclose(inner);
    fclose(outer);
}

TEST(ErrorSink, WithoutATargetMessagesGoToStandardError)
{
    testing::internal::CaptureStderr();
    orva_error("nobody pushed a target\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nobody pushed a target\n");
    EXPECT_EQ(error_sink_offer(nullptr), ERROR_OFFER_PRINT);
}

} // namespace
