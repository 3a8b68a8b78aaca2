// Constants, samplers and what a frame draws with, under replacements (see
// test_engine_replace.h): shader programs replaced in place under materials
// and compute programs of every kind of user, which must then draw what a
// fresh load of the material over the new program draws, keeping what a
// script set; values of another type than their uniform, which must never
// reach the device (the development engine verifies every graphics call: a
// GL error aborts it); and a render script replacing what it is about to
// draw with between the command that makes it current and the draw.
//
// A row's steps are "swap" messages to /driver#script, or "swap" and "back"
// in turn; after each the frame must show the step's look. The cases of the
// constants driver (projects/replace/constants/driver.script) go through
// more than two contents and check the constants a script reads.
#include "test_engine_replace.h"

#include <string.h>

#include "graphics/graphics_private.h"

namespace qeReplaceTest
{
    // A row of the shared fixture (m_Before: the look at the start) and its
    // steps.
    struct ConstantsCase
    {
        ReplaceRow  m_Row;
        Look        m_Looks[6];   // after each message, until one of colour NONE
        bool        m_Alternate;  // "swap" and "back" in turn; otherwise "swap" every time
        const char* m_Warning;    // every warning line holds it, and one does; "": none
    };

    const char* const TINT_MAT4 = "The constant 'tint' is given a vector4, but the program's uniform of that name is a mat4";
    const char* const COLOUR_MAT4 = "The constant 'colour' is given a vector4, but the program's uniform of that name is a mat4";
    const char* const COLOUR_VEC4 = "The constant 'colour' is given a matrix4, but the program's uniform of that name is a vec4";
    constexpr Look NO_LOOK = {NONE, 0, 0, NONE, WHOLE};

    // {name, collection, kind, path, with, twin, start, (unused), settings}, looks, alternate, warning
    const ConstantsCase CONSTANTS_CASES[] = {
        // A material declaring "tint" red and "tint2" blue; its program read
        // as "tint2" only, "tint[4]", "tint" a mat4 (whose declared vector
        // is skipped), then as at first.
        {{"sprite_program_sequence", "/cases/const_sprites.collection", "set", "/constants/sprite_tint.spc", "", "", Red(), Red(),
          "replace.program=/constants/tint.materialc replace.steps=sprite_sequence"},
         {Green(), Red(), Green(), Red(), NO_LOOK}, false, TINT_MAT4},
        // The script sets "tint" green; a program without it; the first again.
        {{"sprite_program_script_constant", "/cases/const_sprites.collection", "set", "/constants/sprite_tint.spc", "", "", Red(), Red(),
          "replace.program=/constants/tint.materialc replace.steps=sprite_script"},
         {Green(), Red(), Green(), NO_LOOK}, false, ""},
        {{"tile_map_program", "/cases/const_tiles.collection", "set", "/constants/world_tint.spc", "/constants/world_other_green.spc", "",
          Red(), Red(), ""},
         {Green(), Red(), NO_LOOK}, true, ""},
        {{"render_script_material_program", "/cases/render_sprites.collection", "set", "/constants/paint_tint.spc",
          "/constants/paint_other_green.spc", "", Red(), Red(), "bootstrap.render=/constants/paint.renderc"},
         {Green(), Red(), NO_LOOK}, true, ""},
        // A program without the model material's sampler, and back.
        {{"model_program_sampler", "/cases/const_model.collection", "set", "/constants/model_sampled.spc", "/constants/model_other_green.spc",
          "", Red(), Red(), ""},
         {Green(), Red(), NO_LOOK}, true, ""},
        {{"compute_program", "/cases/render_compute.collection", "set", "/constants/fill.spc", "/constants/blank_green.spc", "", Red(), Red(),
          "bootstrap.render=/constants/compute.renderc"},
         {Green(), Red(), NO_LOOK}, true, ""},
        {{"compute_program_script_constant", "/cases/const_compute.collection", "set", "/constants/fill.spc", "", "", Red(), Red(),
          "bootstrap.render=/constants/compute.renderc replace.program=/constants/fill.computec replace.steps=compute_script"},
         {Green(), Red(), Green(), NO_LOOK}, false, ""},

        // Values of another type than their uniform: a sprite's own "tint"
        // (go.set) when its material's program makes it a mat4; a dispatch
        // buffer's vector for a "colour" a program makes a mat4, and its
        // matrix for a vec4 "colour" with no replacement at all.
        {{"sprite_override_of_another_type", "/cases/const_override.collection", "set", "/constants/sprite_tint.spc",
          "/constants/sprite_matrix.spc", "", Red(), Red(), ""},
         {Green(), Red(), NO_LOOK}, true, TINT_MAT4},
        {{"compute_buffer_vector_for_a_mat4", "/cases/render_compute.collection", "set", "/constants/fill.spc", "/constants/fill_matrix.spc",
          "", Green(), Green(), "bootstrap.render=/constants/compute.renderc replace.buffer=vector"},
         {Red(), Green(), NO_LOOK}, true, COLOUR_MAT4},
        {{"compute_buffer_matrix_for_a_vec4", "/cases/render_compute.collection", "set", "/constants/fill.spc", "/constants/fill.spc", "",
          Red(), Red(), "bootstrap.render=/constants/compute.renderc replace.buffer=matrix"},
         {NO_LOOK}, true, COLOUR_VEC4},

        // The render script replaces a resource of its .render between the
        // command that makes it current and the draw.
        {{"render_material_mid_frame", "/cases/const_render_mid.collection", "set", "/render/paint_red.materialc",
          "/render/paint_green.materialc", "", Red(), Red(), "bootstrap.render=/constants/mid_material.renderc replace.forward=@render:"},
         {Green(), Red(), Green(), Red(), NO_LOOK}, true, ""},
        {{"render_target_mid_frame", "/cases/const_render_mid.collection", "set", "/render/small.render_targetc",
          "/render/large.render_targetc", "", Red(), Red(), "bootstrap.render=/constants/mid_target.renderc replace.forward=@render:"},
         {Green(), Red(), Green(), Red(), NO_LOOK}, true, ""},
        {{"compute_program_mid_frame", "/cases/const_compute_mid.collection", "set", "/render/fill_red.computec",
          "/render/fill_green.computec", "", Red(), Red(), "bootstrap.render=/constants/mid_compute.renderc replace.forward=@render:"},
         {Green(), Red(), Green(), Red(), NO_LOOK}, true, ""},
    };

    class ConstantsReplaceTest : public EngineReplaceTest
    {
    protected:
        static std::string Lines(qeTest::LogCapture& log)
        {
            std::string lines;
            for (const std::string& line : log.Take())
                lines += !line.empty() && line.back() == '\n' ? line : line + "\n";
            return lines;
        }

        // No error; every warning is the case's, and one is.
        static void CheckWarnings(const ConstantsCase& c, const std::string& lines)
        {
            bool seen = false;
            size_t start = 0;
            while (start < lines.size())
            {
                size_t end = lines.find('\n', start);
                if (end == std::string::npos)
                    end = lines.size();
                const std::string line = lines.substr(start, end - start);
                start = end + 1;
                EXPECT_EQ(std::string::npos, line.find("ERROR:")) << line;
                if (line.find("WARNING:") == std::string::npos)
                    continue;
                const bool expected = c.m_Warning[0] && line.find(c.m_Warning) != std::string::npos;
                EXPECT_TRUE(expected) << line;
                seen |= expected;
            }
            if (c.m_Warning[0])
            {
                EXPECT_TRUE(seen) << "no warning \"" << c.m_Warning << "\"";
            }
        }

        // The frame shows the start look, then each step's, twice over (a
        // second pass starts from what the first left).
        void RunSteps(const ReplaceRow& row, EngineKind kind)
        {
            const ConstantsCase& c = CaseOf(CONSTANTS_CASES, row);
            HEngine engine = StartCase(row, kind);
            if (!engine)
                return;
            EngineScope scope = {engine};
            qeTest::LogCapture log;
            // Graphics calls are verified on the development engine (a GL
            // error aborts it) and on it alone.
            EXPECT_EQ(kind == DEVELOPMENT, ((qeGraphics::Context*)engine->m_GraphicsContext)->m_VerifyGraphicsCalls != 0);
            std::string last, lines;
            bool shown = StepUntil(engine, row.m_Before, &last);
            lines += Lines(log);
            ASSERT_TRUE(shown) << "at the start: " << last << "\n" << lines;
            for (int pass = 1; pass <= 2; ++pass)
            {
                for (int i = 0; i < 6 && c.m_Looks[i].m_Colour != NONE; ++i)
                {
                    Tell(c.m_Alternate && i % 2 == 1 ? "back" : "swap");
                    shown = StepUntil(engine, c.m_Looks[i], &last);
                    lines += Lines(log);
                    ASSERT_TRUE(shown) << "after step " << i + 1 << " of pass " << pass << ": " << last << "\n" << lines;
                }
            }
            Frames(engine, 2);
            lines += Lines(log);
            CheckWarnings(c, lines);
            EXPECT_TRUE(engine->m_Alive);
        }
    };

    TEST_P(ConstantsReplaceTest, UsersDrawWhatAFreshLoadDraws)
    {
        RunSteps(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }

    INSTANTIATE_TEST_SUITE_P(Constants, ConstantsReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(RowsOf(CONSTANTS_CASES)), ::testing::Values(RELEASE, DEVELOPMENT)),
                             RowName);
}
