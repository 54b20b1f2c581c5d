// The binding's ownership rules against a recording stand-in of the library:
// every handle is closed exactly once, whatever moves, assignments and
// failures happen, and no library buffer is ever left unfreed.
#include "BvtBinding.h"
#include "FakeLibrary.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace {

// Each test starts from a reset g_Fake. It counts closes per handle, library init and cleanup
// calls and buffer frees, and its status fields make the next close or result fail.
class BindingOwnership : public ::testing::Test
{
protected:
    void SetUp() override { g_Fake.Reset(); }
    // Any buffer the binding took from the library and never freed stays in g_Fake.allocated and
    // fails the test here.
    void TearDown() override { EXPECT_TRUE(g_Fake.allocated.empty()) << "library buffer not freed"; }

    void* const h1 = FakeHandle(1);
    void* const h2 = FakeHandle(2);
};

TEST_F(BindingOwnership, MoveConstructionLeavesTheSourceEmpty)
{
    {
        // Moving hands the handle over without a close, so only b's destructor closes h1, once in
        // all.
        bvt::CController a(h1);
        bvt::CController b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(a.Get(), nullptr);
        EXPECT_EQ(static_cast<void*>(a), nullptr);
        EXPECT_TRUE(b);
        EXPECT_EQ(b.Get(), h1);
    }
    EXPECT_EQ(g_Fake.Closes(h1), 1);
    EXPECT_EQ(g_Fake.closed.size(), 1u);
}

TEST_F(BindingOwnership, MoveAssignmentClosesTheHeldHandleOnce)
{
    {
        bvt::CConverter a(h1);
        bvt::CConverter b(h2);
        // a closes its own h1 before taking h2, and b, now empty, closes nothing when it goes out
        // of scope.
        a = std::move(b);
        EXPECT_EQ(g_Fake.Closes(h1), 1);
        EXPECT_EQ(g_Fake.Closes(h2), 0);
        EXPECT_EQ(a.Get(), h2);
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(g_Fake.Closes(h1), 1);
    EXPECT_EQ(g_Fake.Closes(h2), 1);
}

TEST_F(BindingOwnership, AssigningAnEmptyCommandDropsTheHeldOne)
{
    bvt::CAsyncCommand command(h1);
    // A default CAsyncCommand holds nothing, so assigning it only closes the handle that command
    // held.
    command = bvt::CAsyncCommand();
    EXPECT_FALSE(command);
    EXPECT_EQ(g_Fake.Closes(h1), 1);
    command = bvt::CAsyncCommand();  // empty over empty closes nothing
    EXPECT_EQ(g_Fake.closed.size(), 1u);
}

TEST_F(BindingOwnership, SelfMoveAssignmentKeepsTheHandle)
{
    bvt::CConverterSearch a(h1);
    bvt::CConverterSearch& alias = a;
    // Assigning an object to itself, through either the derived or the base type, must neither
    // close nor drop the handle.
    a = std::move(alias);
    EXPECT_EQ(a.Get(), h1);
    bvt::CBVTHandle& base = a;
    base = std::move(base);
    EXPECT_EQ(a.Get(), h1);
    EXPECT_EQ(g_Fake.Closes(h1), 0);
}

TEST_F(BindingOwnership, FailedCloseInMoveAssignmentGivesTheTakenHandleBack)
{
    {
        bvt::CController a(h1);
        bvt::CController b(h2);
        // With close failing, a cannot drop h1, so the move throws and h2 goes back to b. Both
        // destructors run after the status is reset and close each handle once.
        g_Fake.closeStatus = BVT_E_HANDLE;
        EXPECT_THROW(a = std::move(b), bvt::CBVTException);
        EXPECT_EQ(a.Get(), h1);
        EXPECT_EQ(b.Get(), h2);  // not lost: its owner still closes it
        g_Fake.closeStatus = BVT_OK;
    }
    EXPECT_EQ(g_Fake.Closes(h1), 1);
    EXPECT_EQ(g_Fake.Closes(h2), 1);
}

TEST_F(BindingOwnership, BaseMoveAssignmentIgnoresTheCloseStatus)
{
    bvt::CController a(h1);
    bvt::CController b(h2);
    g_Fake.closeStatus = BVT_E_HANDLE;
    // The base class's move assignment does not throw on a failed close: it takes h2 regardless
    // and empties b.
    static_cast<bvt::CBVTHandle&>(a) = std::move(static_cast<bvt::CBVTHandle&>(b));
    g_Fake.closeStatus = BVT_OK;
    EXPECT_EQ(a.Get(), h2);
    EXPECT_FALSE(b);
}

TEST_F(BindingOwnership, CloseAttachDetachSwap)
{
    bvt::CController a(h1);
    // A failed close throws and keeps the handle. Attach closes the held handle first, so it fails
    // the same way without taking h2.
    g_Fake.closeStatus = BVT_E_FAIL;
    EXPECT_THROW(a.Close(), bvt::CBVTException);
    EXPECT_EQ(a.Get(), h1);
    EXPECT_THROW(a.Attach(h2), bvt::CBVTException);
    EXPECT_EQ(a.Get(), h1);
    g_Fake.closeStatus = BVT_OK;

    // Attaching the handle already held is a no-op, while attaching a different one closes the old
    // one first.
    a.Attach(h1);  // the handle already held: nothing to close
    EXPECT_EQ(g_Fake.Closes(h1), 0);
    a.Attach(h2);
    EXPECT_EQ(g_Fake.Closes(h1), 1);
    EXPECT_EQ(a.Get(), h2);

    bvt::CController b;
    // Swap exchanges the handles without closing either.
    a.Swap(b);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.Get(), h2);

    // Detach hands h2 to the caller and closes nothing. Reattaching it below lets b close it, so
    // h2 ends up closed exactly once.
    EXPECT_EQ(b.Detach(), h2);
    EXPECT_FALSE(b);
    b.Close();  // empty: nothing to close
    EXPECT_EQ(g_Fake.Closes(h2), 0);

    b.Attach(h2);
    b.Close();
    EXPECT_FALSE(b);
    EXPECT_EQ(g_Fake.Closes(h2), 1);
}

TEST_F(BindingOwnership, LibraryStartsOnceAndStopsOnlyWhenStarted)
{
    {
        // Constructed with false, the library is not started, and an unstarted CBVT cleans nothing
        // up.
        bvt::CBVT never(false);
    }
    EXPECT_EQ(g_Fake.initCalls, 0);
    EXPECT_EQ(g_Fake.cleanupCalls, 0);

    {
        bvt::CBVT app(false);
        app.Init();
        // A second Init on a started object does not call the library again, and the destructor
        // then cleans up once.
        app.Init();
        EXPECT_TRUE(app.IsStarted());
    }
    EXPECT_EQ(g_Fake.initCalls, 1);
    EXPECT_EQ(g_Fake.cleanupCalls, 1);

    g_Fake.Reset();
    g_Fake.initStatus = BVT_E_VERSION;
    {
        // Constructed with true, Init runs at once and its failure escapes the constructor. A
        // failed start leaves IsStarted false and runs no cleanup.
        EXPECT_THROW(bvt::CBVT failing(true), bvt::CBVTException);
        bvt::CBVT app(false);
        EXPECT_THROW(app.Init(), bvt::CBVTException);
        EXPECT_FALSE(app.IsStarted());
    }
    EXPECT_EQ(g_Fake.cleanupCalls, 0);
}

TEST_F(BindingOwnership, VariableLengthResultsAreCopiedAndFreed)
{
    bvt::CConverterSearch search(h1);
    std::vector<std::uint16_t> ports{1, 2, 3};
    // The container is replaced, not appended to, so an empty list from the library empties it.
    // Each call frees the library's buffer once, and this is the first.
    search.GetListenPorts(ports);
    EXPECT_TRUE(ports.empty());
    EXPECT_EQ(g_Fake.freeCalls, 1);

    g_Fake.listenPorts = {25000, 25001};
    search.GetListenPorts(ports);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{25000, 25001}));

    bvt::CController controller(h2);
    g_Fake.lines = "line 1\nline 2\n";
    EXPECT_EQ(controller.ReadLines(), g_Fake.lines);
    g_Fake.configuration = {0x01, 0x00, 0xFF};
    std::vector<std::uint8_t> image{9};
    controller.ReadConfiguration(image);
    EXPECT_EQ(image, g_Fake.configuration);
    // The count is one free each for the two port reads, the lines and the configuration.
    EXPECT_EQ(g_Fake.freeCalls, 4);

    // The end_ forms leave the buffer with the command.
    std::string text;
    bvt::CController::End_ReadLines(h1, text);
    EXPECT_EQ(text, g_Fake.lines);
    image.clear();
    bvt::CController::End_ReadConfiguration(h1, image);
    EXPECT_EQ(image, g_Fake.configuration);
    EXPECT_EQ(g_Fake.freeCalls, 4);
}

TEST_F(BindingOwnership, FailedCopyStillFreesTheLibraryBuffer)
{
    bvt::CConverterSearch search(h1);
    bvt::CController controller(h2);
    g_Fake.listenPorts = {25000};
    g_Fake.lines = "x";
    g_Fake.configuration = {1};
    g_Fake.overrideSize = true;
    // Sizes no container can hold: the copy throws before touching the data.
    g_Fake.reportedSize = SIZE_MAX;
    std::vector<std::uint16_t> ports{7};
    // The throw comes before the container is touched, so ports keeps its old content.
    EXPECT_THROW(search.GetListenPorts(ports), std::length_error);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{7}));
    std::vector<std::uint8_t> image{7};
    EXPECT_THROW(controller.ReadConfiguration(image), std::length_error);
    EXPECT_EQ(image, (std::vector<std::uint8_t>{7}));
    EXPECT_THROW(controller.ReadLines(), std::length_error);
    // Each of the three reads still freed its buffer, even though the copy threw.
    EXPECT_EQ(g_Fake.freeCalls, 3);
}

TEST_F(BindingOwnership, FailingStatusThrowsAndLeavesTheContainer)
{
    bvt::CController controller(h2);
    // A failing result status throws a CBVTException carrying that status before any buffer
    // exists. The container and the text stay as they were, and nothing is freed.
    g_Fake.resultStatus = BVT_E_REQUEST_TIMEOUT;
    std::vector<std::uint8_t> image{7};
    try
    {
        controller.ReadConfiguration(image);
        ADD_FAILURE() << "no exception";
    }
    catch (const bvt::CBVTException& e)
    {
        EXPECT_EQ(e.GetStatus(), BVT_E_REQUEST_TIMEOUT);
    }
    EXPECT_EQ(image, (std::vector<std::uint8_t>{7}));
    EXPECT_THROW(controller.ReadLines(), bvt::CBVTException);
    std::string text = "kept";
    EXPECT_THROW(bvt::CController::End_ReadLines(h1, text), bvt::CBVTException);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(g_Fake.freeCalls, 0);
}

TEST_F(BindingOwnership, MessagesAreTakenUntilNoneIsPending)
{
    bvt::CController empty;
    bvt_controller_msg msg = 99;
    const void* data = nullptr;
    // An empty owner returns false at once without asking the library.
    EXPECT_FALSE(empty.GetMessage(msg, data));
    EXPECT_EQ(g_Fake.getMessageCalls, 0);  // an empty owner asks nothing

    bvt::CController controller(h1);
    g_Fake.messages = {{BVT_CTR_MSG_COMMAND_FINISHED, h2}, {BVT_CTR_MSG_CONNECTION_CHANGED, nullptr}};
    std::vector<std::pair<bvt_controller_msg, const void*>> taken;
    // DrainMessages calls the callback for each pending message in queue order until GetMessage
    // reports none left.
    bvt::DrainMessages(controller, [&](bvt_controller_msg m, const void* d) { taken.emplace_back(m, d); });
    EXPECT_EQ(taken, (std::vector<std::pair<bvt_controller_msg, const void*>>{
                         {BVT_CTR_MSG_COMMAND_FINISHED, h2}, {BVT_CTR_MSG_CONNECTION_CHANGED, nullptr}}));

    // The search and converter owners drain their own queues alike.
    std::vector<int> codes;
    g_Fake.messages = {{BVT_SEARCH_MSG_LIST_CHANGED, nullptr}};
    bvt::CConverterSearch search(h2);
    bvt::DrainMessages(search, [&](bvt_search_msg m, const void*) { codes.push_back(static_cast<int>(m)); });
    g_Fake.messages = {{BVT_CVT_MSG_LIST_CHANGED, nullptr}};
    bvt::CConverter converter(FakeHandle(3));
    bvt::DrainMessages(converter, [&](bvt_converter_msg m, const void*) { codes.push_back(m); });
    EXPECT_EQ(codes, (std::vector<int>{BVT_SEARCH_MSG_LIST_CHANGED, BVT_CVT_MSG_LIST_CHANGED}));

    g_Fake.messages = {{BVT_CTR_MSG_ADDRESS_CHANGED, nullptr}};
    g_Fake.resultStatus = BVT_E_HANDLE;
    // A failing status throws and takes nothing, so the message stays queued.
    EXPECT_THROW(controller.GetMessage(msg, data), bvt::CBVTException);
    EXPECT_EQ(g_Fake.messages.size(), 1u);
}

TEST(KeyNumber, ConstructorsFillSixBytesAndZeroTheRest)
{
    // Built over memory full of 0xFF, so bytes a constructor leaves alone show.
    alignas(bvt::CKeyNumber) unsigned char storage[sizeof(bvt::CKeyNumber)];
    std::memset(storage, 0xFF, sizeof storage);
    // The 16-bit middle argument fills bytes 0-1 low byte first, the first argument fills byte 2,
    // and the low 24 bits of the last argument fill bytes 3-5. The 0xFF from 0xFFABCDEF is dropped
    // and bytes 6-7 are zeroed.
    const auto* fromValues = new (storage) bvt::CKeyNumber(0x12, 0x3456, 0xFFABCDEF);
    EXPECT_EQ(std::vector<std::uint8_t>(fromValues->bytes, fromValues->bytes + 8),
              (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0, 0}));

    const std::uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memset(storage, 0xFF, sizeof storage);
    // At most six source bytes are copied, so the seventh to ninth are ignored and bytes 6-7 are
    // zeroed.
    const auto* fromBytes = new (storage) bvt::CKeyNumber(nine, sizeof nine);
    EXPECT_EQ(std::vector<std::uint8_t>(fromBytes->bytes, fromBytes->bytes + 8),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));

    // The two bytes 1, 2 form the little-endian value 0x0201 in bytes 0-1, matching what the value
    // constructor builds.
    bvt::CKeyNumber number(nine, 2);
    EXPECT_EQ(number, bvt::CKeyNumber(0, 0x0201, 0));
    // A null source with a nonzero length yields the all-zero number.
    number.Assign(nullptr, 4);
    EXPECT_EQ(number, bvt::CKeyNumber());
    // The class has the same size as the library's bvt_key_number, so either can stand for the
    // other.
    static_assert(sizeof(bvt::CKeyNumber) == sizeof(bvt_key_number));
}

}  // namespace
