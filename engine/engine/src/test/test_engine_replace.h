// What the tests of resources replaced while they are used share (the rows
// themselves are in test_engine_replace*.cpp, one ctest entry per group).
//
// Resources replaced by a script while what uses them draws: the engine runs
// one case of the replace test game (src/test/projects/replace), whose
// driver script replaces one resource with another's contents on the test's
// "swap" and back on "back" (resource.set, set_texture, set_atlas,
// set_buffer or set_sound; or posts a reload of it), and deletes a second user in the frame of the
// first swap. Each row runs twice: as the release engine starts (the
// library debug flag off, no names of hashes kept) and as the development
// engine does (flag on, the factory's path table and file reloads). The
// frame is read back until it shows the old content, then the new, back and
// forth five times. Under the sanitizers anything freed that a user still
// holds fails the row; a user that keeps drawing the old content fails it
// too.
#pragma once
#include "test_engine_game.h"

#include <qesdk/hid/hid.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/time.h>
#include <qesdk/ylib/ylib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace qeReplaceTest
{
    using namespace qeEngine;

    // What a pixel reads as: the cases draw red before a swap and green
    // after it over a black sky.
    enum Colour
    {
        NONE,
        RED,
        GREEN,
        INK,   // anything off the black sky
    };

    // A part of the window: the cases that move what they draw say where.
    enum Region
    {
        WHOLE,
        TOP,      // the upper half
        BOTTOM,   // the lower half
    };

    // What the frame must show: at least m_Min pixels of m_Colour in the
    // region (and at most m_Max, where set), none of m_Absent anywhere and,
    // with m_Alone, nothing off the sky in the other half.
    struct Look
    {
        Colour   m_Colour;
        uint32_t m_Min;
        uint32_t m_Max;
        Colour   m_Absent;
        Region   m_Region;
        bool     m_Alone = false;
    };

    const uint32_t SHOWN = 20;   // pixels that make a colour shown
    const uint32_t ANY = 0xffffffffu;

    constexpr Look Shows(Colour colour, Colour absent) { return {colour, SHOWN, ANY, absent, WHOLE}; }
    constexpr Look Red() { return Shows(RED, GREEN); }
    constexpr Look Green() { return Shows(GREEN, RED); }
    constexpr Look In(Region region, Colour colour) { return {colour, SHOWN, ANY, NONE, region}; }
    // Content that moves: the colour in one half (TOP or BOTTOM), the other empty.
    constexpr Look Only(Region region, Colour colour) { return {colour, SHOWN, ANY, NONE, region, true}; }
    // Red text of one size or weight against another: how many pixels it covers.
    constexpr Look Large() { return {RED, 400, ANY, GREEN, WHOLE}; }
    constexpr Look Small() { return {RED, SHOWN, 300, GREEN, WHOLE}; }
    constexpr Look Thin() { return {RED, SHOWN, 1000, GREEN, WHOLE}; }
    constexpr Look Bold() { return {RED, 1000, ANY, GREEN, WHOLE}; }
    // Whatever the frame shows (a step that waits only for what is logged).
    constexpr Look Anything() { return {INK, 0, ANY, NONE, WHOLE}; }

    struct ReplaceRow
    {
        const char* m_Name;
        const char* m_Collection;   // the case's collection (source name)
        const char* m_Kind;         // how the driver replaces: set, texture, atlas, buffer, sound
        const char* m_Path;         // the resource replaced
        const char* m_With;         // what replaces it (a file, or a resource of the same type)
        const char* m_Twin;         // instance deleted in the frame of the first swap, or ""
        Look        m_Before;
        Look        m_After;
        const char* m_Settings;     // more "section.key=value" arguments, space-separated, or ""
        const char* m_Typed = 0;    // text typed into the window before every frame (for text triggers), or null
    };

    enum EngineKind
    {
        RELEASE,
        DEVELOPMENT,
    };

    struct Frame : qeEngineTest::WindowPixels
    {
        static Colour Classify(const uint8_t* bgra)
        {
            int b = bgra[0], g = bgra[1], r = bgra[2];
            if (r >= 150 && g <= 100 && b <= 100)
                return RED;
            if (g >= 150 && r <= 100 && b <= 100)
                return GREEN;
            return r + g + b >= 96 ? INK : NONE;
        }

        uint32_t Count(Colour colour, Region region) const
        {
            int32_t top = region == BOTTOM ? m_Height / 2 : 0;
            int32_t bottom = region == TOP ? m_Height / 2 : m_Height;
            uint32_t n = 0;
            for (int32_t y = top; y < bottom; ++y)
                for (int32_t x = 0; x < m_Width; ++x)
                {
                    Colour c = Classify(&m_Bgra[((size_t)y * m_Width + x) * 4]);
                    n += colour == INK ? c != NONE : c == colour;
                }
            return n;
        }

        bool Shows(const Look& look) const
        {
            uint32_t n = Count(look.m_Colour, look.m_Region);
            Region other = look.m_Region == TOP ? BOTTOM : TOP;
            return n >= look.m_Min && n <= look.m_Max && (look.m_Absent == NONE || Count(look.m_Absent, WHOLE) == 0) &&
                   (!look.m_Alone || Count(INK, other) == 0);
        }

        std::string Describe() const
        {
            return std::to_string(Count(RED, WHOLE)) + " red, " + std::to_string(Count(GREEN, WHOLE)) + " green, " +
                   std::to_string(Count(INK, WHOLE)) + " off the sky (" + std::to_string(Count(INK, TOP)) + " in the upper half)";
        }
    };

    inline Frame ReadFrame(HEngine engine)
    {
        Frame frame;
        qeEngineTest::ReadWindowPixels(engine, &frame);
        return frame;
    }

    // Long enough for a sanitized engine on a loaded machine to load a
    // font's glyphs or let a particle die.
    const uint64_t WAIT_US = 30 * 1000000ull;
    const int BACK_AND_FORTH = 5;

    // Deletes the engine however a case ends.
    struct EngineScope
    {
        HEngine m_Engine;
        ~EngineScope() { Delete(m_Engine); }
    };

    class EngineReplaceTest : public qeEngineTest::GameTest,
                              public ::testing::WithParamInterface<std::tuple<ReplaceRow, EngineKind>>
    {
    protected:
        void SetUp() override
        {
            m_DebugFlag = qeYlib::GetDebugFlag();
            GameTest::SetUp();
        }

        void TearDown() override
        {
            GameTest::TearDown();
            qeYlib::SetDebugFlag(m_DebugFlag);
            qeHashEnableReverseHash(true);
        }

        // `text` as the engine names it in a log line: the text on the
        // development engine, its hash in hex (as hash_to_hex writes it) on
        // the release one, which keeps no texts of hashes.
        std::string Named(const char* text)
        {
            if (std::get<1>(GetParam()) == DEVELOPMENT)
                return text;
            char hex[17];
            snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)qeHashBufferNoReverse64(text, (uint32_t)strlen(text)));
            return hex;
        }

        HEngine StartCase(const ReplaceRow& row, EngineKind kind)
        {
            // What the platform start-up of each executable does before
            // anything else reads the flag.
            qeYlib::SetDebugFlag(kind == DEVELOPMENT);
            qeHashEnableReverseHash(kind == DEVELOPMENT);
            qeYDF::RegisterAllTypes();   // msg.post finds the engine's message types by name
            std::vector<std::string> settings = {
                std::string("bootstrap.main_collection=") + row.m_Collection + "c",
                std::string("replace.kind=") + row.m_Kind,
                std::string("replace.path=") + row.m_Path,
                std::string("replace.with=") + row.m_With,
                std::string("replace.twin=") + row.m_Twin,
            };
            std::string more = row.m_Settings;
            for (size_t start = 0; start < more.size();)
            {
                size_t end = more.find(' ', start);
                if (end == std::string::npos)
                    end = more.size();
                if (end > start)
                    settings.push_back(more.substr(start, end - start));
                start = end + 1;
            }
            m_Typed = row.m_Typed;
            return Start(QE_REPLACE_TEST_GAME, settings);
        }

        // Steps the engine until the frame shows the look; false (with the
        // last frame described) when it does not within WAIT_US.
        bool StepUntil(HEngine engine, const Look& look, std::string* last)
        {
            uint64_t start = qeTime::GetMonotonicMicros();
            for (;;)
            {
                for (const char* c = m_Typed; c && *c && engine->m_HidContext; ++c)
                    qeHID::AddKeyboardChar(engine->m_HidContext, (uint8_t)*c);
                Step(engine);
                if (!engine->m_Alive)
                {
                    *last = "the engine stopped";
                    return false;
                }
                Frame frame = ReadFrame(engine);
                if (frame.Shows(look))
                {
                    // QE_REPLACE_SCREENSHOT=<file.ppm>: the frame of the last look seen.
                    if (const char* path = getenv("QE_REPLACE_SCREENSHOT"))
                        qeTest::WriteFramePpm(path, frame.m_Bgra, frame.m_Width, frame.m_Height);
                    return true;
                }
                if (qeTime::GetMonotonicMicros() - start > WAIT_US)
                {
                    *last = frame.Describe();
                    return false;
                }
            }
        }

        // Steps until a line holding `text` is logged; false when none is
        // within WAIT_US.
        bool StepUntilLogged(HEngine engine, qeTest::LogCapture& log, const std::string& text, std::vector<std::string>* lines)
        {
            uint64_t start = qeTime::GetMonotonicMicros();
            for (;;)
            {
                Step(engine);
                for (const std::string& line : log.Take())
                {
                    lines->push_back(line);
                    if (line.find(text) != std::string::npos)
                        return true;
                }
                if (!engine->m_Alive || qeTime::GetMonotonicMicros() - start > WAIT_US)
                    return false;
            }
        }

        void Tell(const char* message_id)
        {
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("main", &url.m_Socket));
            url.m_Path = qeHashString64("/driver");
            url.m_Fragment = qeHashString64("script");
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, qeHashString64(message_id), 0, 0, 0, 0, 0, 0));
        }

        // The row's case: the frame shows the look before, then the look
        // after each swap and the one before after each way back, five
        // times, with no warning or error logged on the way.
        void RunBackAndForth(const ReplaceRow& row, EngineKind kind)
        {
            HEngine engine = StartCase(row, kind);
            if (!engine)
                return;
            // Deleted however the row ends, so that the next row can start one.
            EngineScope scope = {engine};
            // From after the start-up, whose crash handler lines belong to the
            // test process.
            qeTest::LogCapture log;
            std::string last;
            ASSERT_TRUE(StepUntil(engine, row.m_Before, &last)) << "before any swap: " << last << "\n" << WarningsAndErrors(log);
            for (int i = 1; i <= BACK_AND_FORTH; ++i)
            {
                Tell("swap");
                ASSERT_TRUE(StepUntil(engine, row.m_After, &last)) << "after swap " << i << ": " << last << "\n" << WarningsAndErrors(log);
                if (i == BACK_AND_FORTH)
                    break;
                Tell("back");
                ASSERT_TRUE(StepUntil(engine, row.m_Before, &last))
                    << "after going back " << i << ": " << last << "\n" << WarningsAndErrors(log);
            }
            EXPECT_EQ("", WarningsAndErrors(log));
            EXPECT_TRUE(engine->m_Alive);
        }

        bool m_DebugFlag = true;
        const char* m_Typed = 0;
    };

    // Suites whose rows check more than a ReplaceRow holds keep tables of
    // records with an m_Row: the rows to instantiate, and a row's record.
    template <typename Case, size_t N>
    std::vector<ReplaceRow> RowsOf(const Case (&cases)[N])
    {
        std::vector<ReplaceRow> rows;
        for (const Case& c : cases)
            rows.push_back(c.m_Row);
        return rows;
    }

    template <typename Case, size_t N>
    const Case& CaseOf(const Case (&cases)[N], const ReplaceRow& row)
    {
        for (const Case& c : cases)
        {
            if (strcmp(c.m_Row.m_Name, row.m_Name) == 0)
                return c;
        }
        return cases[0];
    }

    void PrintTo(const ReplaceRow& row, std::ostream* out);
    std::string RowName(const ::testing::TestParamInfo<std::tuple<ReplaceRow, EngineKind>>& info);
}

// One group of rows, each run on both engines: a ctest entry of its own
// ("engine_test/<group>/EngineReplaceTest").
#define QE_REPLACE_ROWS(group, rows)                                                                                     \
    INSTANTIATE_TEST_SUITE_P(group, EngineReplaceTest,                                                                    \
                             ::testing::Combine(::testing::ValuesIn(rows), ::testing::Values(RELEASE, DEVELOPMENT)),      \
                             RowName)
