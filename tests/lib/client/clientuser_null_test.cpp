// ClientUserNULL: silent output, the last error copied into the caller's Error.
#include <gtest/gtest.h>

#include "clientusertesthelp.h"
#include "lib/client/clientusernull.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"

namespace clientuser_null_test {

using cutest::ClientUserTest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Formats with option 0, which adds no trailing line feed, so the expected strings in these tests
// end at their last visible character. The return value is built from the buffer before the buffer
// goes out of scope.
std::string NullUserText(const Error &e)
{
    StrBuf out;
    e.Fmt(&out, 0);
    return out.Text();
}

TEST_F(ClientUserTest, NullUserPrintsNothing)
{
    Error target;
    ClientUserNULL user(&target);
    EXPECT_EQ(user.GetApiLevel(), 100);
    EXPECT_EQ(user.GetAutoLoginPrompt(), 0);
    CaptureStdout();
    CaptureStderr();
    user.OutputInfo('1', "info");
    user.ForwardInfo('0', "info");
    user.OutputError("error");
    user.ForwardError("error");
    user.OutputText("text", 4);
    user.ForwardText("text", 4);
    Error info;
    info.Set(MsgClient::NavigateUrl) << "http://x";
    user.Message(&info);  // information goes to OutputInfo: dropped
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    // An informational message is not stored either: the target still tests false and counts no
    // errors.
    EXPECT_FALSE(target.Test());
    EXPECT_EQ(target.GetErrorCount(), 0);
}

TEST_F(ClientUserTest, NullUserKeepsOnlyTheLastError)
{
    Error target;
    // Filling the target first makes replacement visible, because a merge would leave this entry
    // in the final count.
    target.Set(MsgClient::EofReading);  // replaced, not merged
    ClientUserNULL user(&target);
    {
        Error first;
        first.Set(MsgClient::NoMergeProgram);
        user.Message(&first);
    }
    EXPECT_EQ(NullUserText(target), "No merge program specified with $ZQMERGE or $MERGE.");
    {
        // The reported error goes away; the target keeps its own copy.
        auto second = std::make_unique<Error>();
        StrBuf name("temporary path text");
        second->Set(MsgClient::CantEdit) << name;
        user.HandleError(second.get());
        // The argument's buffer is overwritten and the source Error destroyed before the target is
        // formatted. A target that merely pointed at either would give the wrong text or read
        // freed memory.
        name.Set("overwritten!!!!!!!!!!!!");
        second.reset();
    }
    // Three errors have been in the target by now, yet the count is one.
    EXPECT_EQ(target.GetErrorCount(), 1);
    EXPECT_EQ(target.GetSeverity(), E_FAILED);
    EXPECT_EQ(NullUserText(target), "temporary path text - can't edit this type of file!");
}

TEST_F(ClientUserTest, NullUserWithoutTarget)
{
    // With a null target, both Message and HandleError must take a failed Error without storing or
    // printing it.
    ClientUserNULL user(nullptr);
    Error failed;
    failed.Set(MsgClient::EofReading);
    CaptureStderr();
    user.Message(&failed);
    user.HandleError(&failed);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(user.GetTarget(), nullptr);
}

} // namespace clientuser_null_test
