// The three codecs fed junk as a flooding converter sends it, in pieces, with
// GrabPack called after each piece as the worker calls it: what can no longer
// become a reply goes at once, each bad frame is logged once (a long burst in
// summaries), and the reply after the junk is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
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
// and still shows the awaited reply's channel, address, command and (for a
// memory read) length may have been the request's own, garbled; and only
// held bytes that show as much may be it, cut: the worker owes nothing for
// such an attempt, and keeps owing for one that saw anything less. A memory
// read's cut start cannot show its length: it stays owed. The Advanced format
// tells by the sequence number alone (a line that decodes as far as it is
// taken as that request's reply, garbled).
TEST(CodecJunk, OnlyWhatShowsTheAwaitedReplyCountsAsAnswered)
{
    using Mark = CCvtProto::SReplyMark;
    enum class Seen
    {
        Nothing,    // no frame failed to decode, nothing held
        Answers,    // a broken frame or a held start that answers the request
        NotAnswers  // one that shows another request's reply, or too little
    };
    struct Case
    {
        const char* name;
        // The bytes that came, per format (empty: not a case of that format).
        std::function<Wire(Framing)> bytes;
        bool held;  // a start left in the input, not a whole frame
        Seen normal, pelso, advanced;
    };
    auto flip = [](Wire w) {
        w[w.size() - 4] ^= 0x01;
        return w;
    };
    // Half a frame; of an Advanced line, its type and header.
    auto half = [](Wire w) {
        w.resize(w.size() > 11 && w[0] == 31 ? 11 : w.size() / 2);
        return w;
    };
    auto reply = [](Framing f, uint16_t address, uint8_t cmd, const Wire& data) {
        switch (f)
        {
        case Framing::Normal: return VoskReply(1, address, cmd, data);
        case Framing::Pelso: return PelsoReply(1, address, cmd, data);
        case Framing::Advanced: return AdvReply(31, 0x77, cmd, address, data);
        }
        return Wire{};
    };
    const Wire longer{0x21, 0x43, 0x65, 0x07, 0x09};
    const Case cases[] = {
        {"a good frame of another controller, passed over", [&](Framing f) { return reply(f, 3, 2, kJunkTestData); },
         false, Seen::Nothing, Seen::Nothing, Seen::Nothing},
        {"the awaited reply with a byte flipped", [&](Framing f) { return BadReply(f); }, false, Seen::Answers,
         Seen::Answers, Seen::Nothing},
        {"another controller's reply, broken", [&](Framing f) { return flip(reply(f, 3, 2, kJunkTestData)); }, false,
         Seen::NotAnswers, Seen::NotAnswers, Seen::Nothing},
        {"another command's reply of the controller, broken",
         [&](Framing f) { return flip(reply(f, 2, 13, kJunkTestData)); }, false, Seen::NotAnswers, Seen::NotAnswers,
         Seen::Nothing},
        {"a read's reply of another length, broken", [&](Framing f) { return flip(reply(f, 2, 2, longer)); }, false,
         Seen::NotAnswers, Seen::NotAnswers, Seen::Nothing},
        {"junk glued in front of the reply (no start marker in Pelso)",
         [&](Framing f) {
             Wire w{0x00};
             const Wire good = GoodReply(f);
             w.insert(w.end(), good.begin(), good.end());
             return f == Framing::Pelso ? w : Wire{};
         },
         false, Seen::Nothing, Seen::NotAnswers, Seen::Nothing},
        {"junk, and a frame too short to be any reply",
         [&](Framing f) {
             return f == Framing::Normal  ? Wire{0x00, 0x41, 0xFA, 0x01, 0xF5}
                    : f == Framing::Pelso ? Wire{0x00, 0xC0}
                                          : Wire{'x', 'y', 0x0D};
         },
         false, Seen::Nothing, Seen::Nothing, Seen::Nothing},
        // (An Advanced reply pairs by its number alone: a cut start that shows
        // its number and command answers.)
        {"the awaited read's reply, cut: its length cannot show", [&](Framing f) { return half(GoodReply(f)); }, true,
         Seen::NotAnswers, Seen::NotAnswers, Seen::Answers},
        {"another controller's reply, cut", [&](Framing f) { return half(reply(f, 3, 2, kJunkTestData)); }, true,
         Seen::NotAnswers, Seen::NotAnswers, Seen::NotAnswers},
        {"junk that looks like a reply's start (Advanced: the awaited line's start twice, cut before its command)",
         [&](Framing f) {
             if (f != Framing::Advanced)
                 return f == Framing::Normal ? Wire{0xFA, 0x00, 0x00, 0x01} : Wire{0x55, 0x21};
             const Wire good = GoodReply(f);
             Wire twice(good.begin(), good.begin() + 6);
             twice.insert(twice.end(), good.begin(), good.begin() + 6);
             return twice;
         },
         true, Seen::NotAnswers, Seen::NotAnswers, Seen::NotAnswers},
        {"a lone byte", [&](Framing f) { return Wire{GoodReply(f)[0]}; }, true, Seen::NotAnswers, Seen::NotAnswers,
         Seen::Nothing},
    };
    for (const FramingCase& format : kFramings)
    {
        for (const Case& c : cases)
        {
            Wire in = c.bytes(format.fmt);
            if (in.empty())
                continue;
            SCOPED_TRACE(std::string(format.name) + ": " + c.name);
            LogCapture log(BVT_LOG_ERROR);
            auto codec = CodecAwaitingRead(format.fmt);
            const Mark awaited = codec->AwaitedMark();
            const uint64_t start = codec->GarbageSeen();
            std::vector<Mark> broken;
            const size_t size = in.size();
            EXPECT_FALSE(codec->GrabPackIf(
                in, [&] { return codec->IsAwaitedReply(); }, [&](const Mark& m) { broken.push_back(m); }));
            Mark heldMark;
            const bool held = c.held && codec->ReadHeldMark(in, heldMark);
            if (c.held)
            {
                EXPECT_TRUE(broken.empty());
                EXPECT_TRUE(codec->HoldsFrameStart(in)) << "a start stays for the bytes still to come";
            }
            else if (!broken.empty())
            {
                EXPECT_EQ(codec->GarbageSeen() - start, size) << "a broken frame is garbage, every byte of it";
            }
            const Seen expected = format.fmt == Framing::Normal  ? c.normal
                                  : format.fmt == Framing::Pelso ? c.pelso
                                                                 : c.advanced;
            const bool answers = std::any_of(broken.begin(), broken.end(),
                                             [&](const Mark& m) { return CCvtProto::MayAnswer(awaited, m); }) ||
                                 (held && CCvtProto::MayAnswer(awaited, heldMark));
            EXPECT_EQ(answers, expected == Seen::Answers);
            if (expected == Seen::Nothing && !c.held)
            {
                EXPECT_TRUE(broken.empty());
            }
        }
    }
    // A request that pairs by its command alone (no length) is answered by
    // its reply's cut start once that shows the command, not before.
    for (const FramingCase& format : {kFramings[0], kFramings[1]})
    {
        SCOPED_TRACE(format.name);
        auto codec = CodecAwaitingRead(format.fmt);
        codec->GetCtrConfig(2);
        const Wire whole =
            format.fmt == Framing::Normal ? VoskReply(1, 2, 13, kJunkTestData) : PelsoReply(1, 2, 13, kJunkTestData);
        Mark mark;
        const Wire cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 3));
        ASSERT_TRUE(codec->ReadHeldMark(cut, mark));
        EXPECT_TRUE(CCvtProto::MayAnswer(codec->AwaitedMark(), mark));
        const Wire tooShort(whole.begin(), whole.begin() + 3);
        EXPECT_FALSE(codec->ReadHeldMark(tooShort, mark));
    }
    // An LF left after the CR of a line is not the start of another.
    CAdvancedProto adv;
    EXPECT_FALSE(adv.HoldsFrameStart(Wire{0x0A}));
    EXPECT_TRUE(adv.HoldsFrameStart(Wire{0x0A, 31}));
}

}  // namespace
