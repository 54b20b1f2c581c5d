// The three codecs fed junk as a flooding converter sends it, in pieces, with
// GrabPack called after each piece as the worker calls it: what can no longer
// become a reply goes at once, each bad frame is logged once (a long burst in
// summaries), and the reply after the junk is taken.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "ReplyFrames.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/codecs/CPelsoProto.h"
#include "link/codecs/CVoskProto.h"

namespace {

// The sources of this binary share one compiler run: its own name for frames.
using Wire = std::vector<uint8_t>;

enum class Framing
{
    Normal,
    Pelso,
    Advanced
};

struct FramingCase
{
    const char* name;
    Framing fmt;
};

const FramingCase kFramings[] = {
    {"Normal", Framing::Normal}, {"Pelso", Framing::Pelso}, {"Advanced", Framing::Advanced}};

// A codec with a memory read of controller 2 sent, and the reply to it.
std::unique_ptr<CCvtProto> CodecAwaitingRead(Framing f)
{
    std::unique_ptr<CCvtProto> codec;
    switch (f)
    {
    case Framing::Normal: codec = std::make_unique<CVoskProto>(); break;
    case Framing::Pelso: codec = std::make_unique<CPelsoProto>(); break;
    case Framing::Advanced: codec = std::make_unique<CAdvancedProto>(); break;
    }
    codec->CtrRead(2, {CCvtProto::CtrCmd::MemRead, CCvtProto::CtrCmd::MemWrite}, 0, CCvtProto::CtrMemType::Clock, 0, 4);
    return codec;
}

const Wire kJunkTestData{0x21, 0x43, 0x65, 0x07};

Wire GoodReply(Framing f)
{
    switch (f)
    {
    case Framing::Normal: return VoskReply(1, 2, 2, kJunkTestData);
    case Framing::Pelso: return PelsoReply(1, 2, 2, kJunkTestData);
    case Framing::Advanced: return AdvReply(31, 1, 2, 2, kJunkTestData);
    }
    return {};
}

// A reply with a data byte changed: its checksum fails. (An Advanced line
// with a bad checksum and the awaited sequence number is taken as a failed
// reply; this one carries another.)
Wire BadReply(Framing f)
{
    Wire frame = f == Framing::Advanced ? AdvReply(31, 0x77, 2, 2, kJunkTestData) : GoodReply(f);
    frame[frame.size() - 4] ^= 0x01;
    return frame;
}

// Feeds `junk` in pieces, as reads bring it, and expects after each piece
// nothing taken (unless mayTake: a random frame may pass a checksum) and no
// more left than one frame can be long.
void FeedJunk(CCvtProto& codec, Wire& in, const Wire& junk, size_t piece, bool mayTake = false)
{
    for (size_t at = 0; at < junk.size(); at += piece)
    {
        const size_t n = std::min(piece, junk.size() - at);
        in.insert(in.end(), junk.begin() + static_cast<std::ptrdiff_t>(at),
                  junk.begin() + static_cast<std::ptrdiff_t>(at + n));
        while (codec.GrabPack(in, true))
            ASSERT_TRUE(mayTake);
        ASSERT_LE(in.size(), CCvtProto::kMaxFrameSize);
    }
}

TEST(CodecJunk, JunkGoesAsItComesAndTheReplyAfterItIsTaken)
{
    struct Junk
    {
        const char* name;
        std::function<Wire(Framing)> make;
        // Random bytes may log frame errors and even form a frame; bytes that
        // never end a frame do neither.
        bool random;
    } junks[] = {
        {"zeros", [](Framing) { return Wire(300000, 0x00); }, false},
        // (Random lines in Advanced mode are dropped like random frames; one
        // that starts as an error line, which names no request, is taken.)
        {"random bytes",
         [](Framing) {
             std::mt19937 rng(7);
             Wire b(300000);
             for (auto& x : b)
                 x = static_cast<uint8_t>(rng());
             return b;
         },
         true},
        // A frame start (or a frame's first bytes) and then no end for ever.
        {"a start without an end",
         [](Framing f) {
             Wire b = GoodReply(f);
             b.pop_back();
             b.resize(300000, 0x41);
             return b;
         },
         false},
    };
    for (const FramingCase& format : kFramings)
    {
        for (const Junk& junk : junks)
        {
            SCOPED_TRACE(std::string(format.name) + ", " + junk.name);
            LogCapture log(BVT_LOG_ERROR);
            auto codec = CodecAwaitingRead(format.fmt);
            Wire in;
            ASSERT_NO_FATAL_FAILURE(FeedJunk(*codec, in, junk.make(format.fmt), 1000, junk.random));
            if (!junk.random)
            {
                EXPECT_EQ(log.entries.size(), 0u);
            }
            // A format without a start marker needs the end of the junk
            // before its reply; the end marker ends a broken frame at most.
            if (format.fmt == Framing::Pelso)
                in.push_back(0xC0);
            else if (format.fmt == Framing::Advanced)
                in.push_back(0x0D);
            const Wire reply = GoodReply(format.fmt);
            in.insert(in.end(), reply.begin(), reply.end());
            ASSERT_TRUE(codec->GrabPack(in, true));
            EXPECT_EQ(codec->GetStatus(), BVT_OK);
            EXPECT_EQ(codec->GetReplyData(), kJunkTestData);
            EXPECT_TRUE(in.empty());
        }
    }
}

TEST(CodecJunk, EachBadFrameIsLoggedOnceAndABurstInSummaries)
{
    for (const FramingCase& format : kFramings)
    {
        SCOPED_TRACE(format.name);
        LogCapture log(BVT_LOG_ERROR);
        auto codec = CodecAwaitingRead(format.fmt);
        Wire in;
        // Fewer than a burst logs one by one, fed a byte at a time so that
        // GrabPack sees every frame many times unfinished.
        Wire few;
        for (uint32_t i = 0; i < CCvtProto::kFrameErrorsLogged; ++i)
            few = Cat(std::move(few), BadReply(format.fmt));
        ASSERT_NO_FATAL_FAILURE(FeedJunk(*codec, in, few, 1));
        EXPECT_EQ(log.entries.size(), CCvtProto::kFrameErrorsLogged);

        // The rest of a long burst is counted: one summary per
        // kFrameErrorsPerSummary and one for the remainder when a good frame
        // ends the burst.
        const uint32_t more = 2 * CCvtProto::kFrameErrorsPerSummary + 5;
        Wire many;
        for (uint32_t i = 0; i < more; ++i)
            many = Cat(std::move(many), BadReply(format.fmt));
        ASSERT_NO_FATAL_FAILURE(FeedJunk(*codec, in, many, 4096));
        ASSERT_EQ(log.entries.size(), CCvtProto::kFrameErrorsLogged + 2);
        const std::string summary = std::to_string(CCvtProto::kFrameErrorsPerSummary) + " more bad frames dropped";
        EXPECT_EQ(log.entries.back().text, summary);

        in = Cat(std::move(in), GoodReply(format.fmt));
        ASSERT_TRUE(codec->GrabPack(in, true));
        ASSERT_EQ(log.entries.size(), CCvtProto::kFrameErrorsLogged + 3);
        EXPECT_EQ(log.entries.back().text, "5 more bad frames dropped");

        // A new burst logs its first errors again.
        in = BadReply(format.fmt);
        EXPECT_FALSE(codec->GrabPack(in, true));
        EXPECT_EQ(log.entries.size(), CCvtProto::kFrameErrorsLogged + 4);
    }
}

// What a request's wait saw of a reply, when it took none. Junk is counted
// (GarbageSeen, for the log), but only a whole frame that failed to decode
// and is long enough to be a reply may have been the request's own, garbled
// (BrokenReplies), and only held bytes that start as the awaited reply would
// may be it, cut (HoldsReplyStart): the worker owes nothing for such an
// attempt, and keeps owing for one that saw only junk. The Advanced format
// tells neither: its requests renumber instead of waiting.
TEST(CodecJunk, OnlyWhatMayHaveBeenTheReplyCountsAsAnswered)
{
    for (const FramingCase& format : kFramings)
    {
        SCOPED_TRACE(format.name);
        LogCapture log(BVT_LOG_ERROR);
        auto codec = CodecAwaitingRead(format.fmt);
        const bool tells = format.fmt != Framing::Advanced;
        const uint64_t start = codec->GarbageSeen();
        const uint64_t broken = codec->BrokenReplies();
        // A good frame passed over (another request's) is no garbage.
        Wire other = format.fmt == Framing::Normal  ? VoskReply(1, 3, 2, kJunkTestData)
                     : format.fmt == Framing::Pelso ? PelsoReply(1, 3, 2, kJunkTestData)
                                                    : AdvReply(31, 0x77, 2, 2, kJunkTestData);
        EXPECT_FALSE(codec->GrabPack(other, true));
        EXPECT_TRUE(other.empty());
        EXPECT_EQ(codec->GarbageSeen(), start);
        EXPECT_EQ(codec->BrokenReplies(), broken);
        // A frame that does not decode is garbage, every byte of it, and may
        // have been the reply. (An Advanced line that decodes as far as its
        // sequence number is that request's reply, garbled: it is no garbage.)
        Wire bad = format.fmt == Framing::Advanced ? AdvReply(31, 1, 0x09, 3, {0x01}, 5, 5) : BadReply(format.fmt);
        const size_t badSize = bad.size();
        EXPECT_FALSE(codec->GrabPack(bad, true));
        EXPECT_EQ(codec->GarbageSeen() - start, badSize);
        EXPECT_EQ(codec->BrokenReplies() - broken, tells ? 1u : 0u);
        // Another controller's reply, broken, is not this request's; nor, in
        // the Pelso format, which has no start marker, is a frame that junk
        // came in front of (as it may have been anybody's).
        Wire otherBad = format.fmt == Framing::Normal  ? VoskReply(1, 3, 2, kJunkTestData)
                        : format.fmt == Framing::Pelso ? PelsoReply(1, 3, 2, kJunkTestData)
                                                       : AdvReply(31, 0x77, 2, 2, kJunkTestData);
        otherBad[otherBad.size() - 3] ^= 0x01;
        EXPECT_FALSE(codec->GrabPack(otherBad, true));
        Wire glued{0x00};
        const Wire good = GoodReply(format.fmt);
        glued.insert(glued.end(), good.begin(), good.end());
        if (format.fmt == Framing::Pelso)
        {
            EXPECT_FALSE(codec->GrabPack(glued, true));
        }
        EXPECT_EQ(codec->BrokenReplies() - broken, tells ? 1u : 0u);
        // Junk, and a frame too short to be any reply, are no reply.
        Wire junk = format.fmt == Framing::Normal  ? Wire{0x00, 0x41, 0xFA, 0x01, 0xF5}
                    : format.fmt == Framing::Pelso ? Wire{0x00, 0xC0}
                                                   : Wire{'x', 'y', 0x0D};
        EXPECT_FALSE(codec->GrabPack(junk, true));
        EXPECT_EQ(codec->BrokenReplies() - broken, tells ? 1u : 0u);
        // The start of a frame is a reply that may still come; cut short, it
        // was the awaited reply if it starts as that one would.
        Wire part = GoodReply(format.fmt);
        part.resize(part.size() / 2);
        EXPECT_FALSE(codec->GrabPack(part, true));
        EXPECT_TRUE(codec->HoldsFrameStart(part));
        EXPECT_EQ(codec->HoldsReplyStart(part), tells);
        Wire otherPart = format.fmt == Framing::Normal  ? VoskReply(1, 3, 2, kJunkTestData)
                         : format.fmt == Framing::Pelso ? PelsoReply(1, 3, 2, kJunkTestData)
                                                        : AdvReply(31, 0x77, 2, 2, kJunkTestData);
        otherPart.resize(otherPart.size() / 2);
        EXPECT_FALSE(codec->HoldsReplyStart(otherPart)) << "another controller's reply";
        EXPECT_FALSE(codec->HoldsReplyStart(Wire{part.begin(), part.begin() + 1})) << "a lone byte";
        EXPECT_FALSE(codec->HoldsReplyStart(Wire{0x00}));
    }
    // An LF left after the CR of a line is not the start of another.
    CAdvancedProto adv;
    EXPECT_FALSE(adv.HoldsFrameStart(Wire{0x0A}));
    EXPECT_TRUE(adv.HoldsFrameStart(Wire{0x0A, 31}));
}

}  // namespace
