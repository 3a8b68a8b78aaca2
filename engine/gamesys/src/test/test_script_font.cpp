// The "font" Lua module over loaded font resources, run from a script
// instance of a real script context, so prewarm callbacks bind to it.
#include "test_font_resources.h"
#include "../../../script/src/test/test_script.h"

#include <qesdk/gamesys/script_font.h>
#include <qesdk/gamesys/script_resource.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/script/script_hash.h>

namespace qeFontResourceTest
{
    // Two fonts cover two cases: one is made from a font file and accepts new glyphs and fonts,
    // the other is built on a stored glyph bank and refuses both. The tests use the second mainly
    // for the error paths.
    class ScriptFontTest : public FontFixture<qeScriptTest::ScriptTest>
    {
    protected:
        FontResource*       m_Font = 0;
        FontResource*       m_Bank = 0;
        // The same record goes to ScriptResourceRegister and ScriptResourceFinalize, so it has to
        // live as long as the fixture.
        ScriptModuleContext m_Modules;

        void SetUp() override
        {
            FontFixture<qeScriptTest::ScriptTest>::SetUp();
            // A fatal failure in the base SetUp only leaves that function. Without this check the
            // lines below would go on with a Lua state and factory that may not be set up.
            if (HasFatalFailure())
                return;
            ScriptFontRegister(L, m_Factory);
            m_Modules.m_LuaState = L;
            m_Modules.m_Factory = m_Factory;
            ScriptResourceRegister(m_Modules);
            WriteFont("f.fontc", "material: \"/font.materialc\" font: \"/sans.ttf\" size: 24 output_format: TYPE_DISTANCE_FIELD");
            // Character 65 is 'A', the very text the prewarm test asks of this font, so the
            // refusal there is not for want of the glyph.
            WriteBank("bank.glyph_bankc", "glyphs { character: 65 width: 2 } glyph_channels: 1");
            WriteFont("bank.fontc", "material: \"/font.materialc\" glyph_bank: \"/bank.glyph_bankc\"");
            // The factory reads the files written above, so all of them must exist before the
            // first Get.
            ASSERT_EQ(qeResource::RESULT_OK, Get("/f.fontc", &m_Font));
            ASSERT_EQ(qeResource::RESULT_OK, Get("/bank.fontc", &m_Bank));
            SetCurrentInstance();
            // PushHash leaves the value on the Lua stack and lua_setglobal pops it, so the stack
            // stays balanced. Scripts compare against this global to recognise a font entry that
            // has no path.
            qeScript::PushHash(L, 0);
            lua_setglobal(L, "zero_hash");
        }

        void TearDown() override
        {
            // Teardown runs in reverse: the fonts go first, then the modules, and the base fixture
            // last, since it owns the state they all use.
            Release(m_Font);
            Release(m_Bank);
            ScriptFontFinalize();
            ScriptResourceFinalize(m_Modules);
            FontFixture<qeScriptTest::ScriptTest>::TearDown();
        }

        void Frames()
        {
            // Only the requests of m_Font are watched; work queued on m_Bank would not be waited
            // for.
            PumpUntil([this] { return m_Font->m_Requests.Size() == 0; });
        }
    };

    TEST_F(ScriptFontTest, PrewarmIdsCountEveryCallAndCallbacksReportOnce)
    {
        // The failed call on /none.fontc already uses up id 1, so the first good call returns 2
        // and the next 3. A third argument that is not a function is accepted and simply never
        // called. The callback stores its results in globals because the later chunk could not see
        // locals.
        ExpectRun("local ok, err = pcall(font.prewarm_text, '/none.fontc', 'abc')\n"
                  "assert(not ok and err == 'Failed to get font /none.fontc: -3', err)\n"
                  "local id = font.prewarm_text('/f.fontc', 'abc', function(self, id, result, errstring)\n"
                  "    calls = (calls or 0) + 1\n"
                  "    got = {id = id, result = result, errstring = errstring}\n"
                  "end)\n"
                  "assert(id == 2, id)\n"
                  "assert(font.prewarm_text(hash('/f.fontc'), 'xyz', 'not a function') == 3)\n"
                  "ok, err = pcall(font.prewarm_text, '/bank.fontc', 'A')\n"
                  "assert(not ok and err == 'Failed to add glyphs to font /bank.fontc', err)\n");
        Frames();
        ExpectRun("assert(calls == 1 and got.id == 2 and got.result == true and got.errstring == '')\n");
        // 'z' comes only from the 'xyz' call, so this shows that a prewarm without a callback
        // still adds its glyphs.
        qeFont::HFont sans = m_Font->m_DefaultFontFile->m_Font;
        EXPECT_TRUE(qeRender::HasFontMapGlyph(GetFontResourceFontMap(m_Font), sans, qeFont::CodePointToGlyphIndex(sans, 'z')));
    }

    TEST_F(ScriptFontTest, FontsAreAddedRemovedAndListed)
    {
        const int32_t loaded = GetFontResourceVersion(m_Font);
        // Entries are listed in the order they were added: sans, mono, serif makes 3, and removing
        // mono leaves 2. Adding serif again is then refused because it is still in the collection,
        // and the message shows its path although a hash was passed. The font's own /sans.ttf
        // cannot be removed.
        ExpectRun("font.add_font('/f.fontc', '/mono.ttf')\n"
                  "font.add_font(hash('/f.fontc'), '/serif.otf')\n"
                  "local info = font.get_info('/f.fontc')\n"
                  "assert(info.path == hash('/f.fontc'))\n"
                  "assert(#info.fonts == 3)\n"
                  "assert(info.fonts[1].path == '/sans.ttf' and info.fonts[1].path_hash == hash('/sans.ttf'))\n"
                  "assert(info.fonts[2].path == '/mono.ttf' and info.fonts[3].path_hash == hash('/serif.otf'))\n"
                  "local bank = font.get_info('/bank.fontc')\n"
                  "assert(#bank.fonts == 1 and bank.fonts[1].path_hash == zero_hash)\n"
                  "font.remove_font('/f.fontc', '/mono.ttf')\n"
                  "assert(#font.get_info('/f.fontc').fonts == 2)\n"
                  "local ok, err = pcall(font.add_font, '/bank.fontc', '/mono.ttf')\n"
                  "assert(not ok and err == \"Failed to add font '/mono.ttf' to font collection '/bank.fontc'\", err)\n"
                  "ok, err = pcall(font.add_font, '/f.fontc', hash('/serif.otf'))\n"
                  "assert(not ok and err == \"Failed to add font '/serif.otf' to font collection '/f.fontc'\", err)\n"
                  "ok, err = pcall(font.remove_font, '/f.fontc', '/sans.ttf')\n"
                  "assert(not ok and err == \"Failed to add font '/sans.ttf' to font collection '/f.fontc'\", err)\n"
                  "ok, err = pcall(font.get_info, '/none.fontc')\n"
                  "assert(not ok and err == 'Failed to get font /none.fontc: -3', err)\n");
        EXPECT_GT(GetFontResourceVersion(m_Font), loaded);
    }

    TEST_F(ScriptFontTest, StylesAreSetFromMarkup)
    {
        const int32_t loaded = GetFontResourceVersion(m_Font);
        // The first call has both a missing font and an unusable name, and the name's error is
        // expected, so the name is checked before the font is looked up. The last search is a
        // plain one, since dots and parentheses are special in Lua patterns; a result of 1 pins
        // the message to the start while leaving the byte offset open.
        ExpectRun("local ok, err = pcall(font.set_style, '/none.fontc', '', '<b>')\n"
                  "assert(not ok and err == 'font.set_style() style name must not be empty', err)\n"
                  "font.set_style('/f.fontc', 'title', '<color=#ff0000><size=150%>')\n"
                  "ok, err = pcall(font.set_style, '/f.fontc', 'bad', '<color=#ff0000><color=red>')\n"
                  "assert(not ok and err:find('font.set_style() invalid markup at byte ', 1, true) == 1, err)\n");
        qeFont::FontCollection* collection = GetFontResourceCollection(m_Font);
        EXPECT_NE(nullptr, qeFont::GetStyle(collection, qeHashString64("title")));
        // Markup that fails to parse must not leave a half-made style under its name.
        EXPECT_EQ(nullptr, qeFont::GetStyle(collection, qeHashString64("bad")));
        EXPECT_EQ(loaded, GetFontResourceVersion(m_Font)) << "styles change the collection's style version only";
    }

    // A prewarm cancelled by a reload drops its callback record (and the
    // callback's Lua references); the script is not called.
    TEST_F(ScriptFontTest, ACancelledPrewarmReleasesItsCallback)
    {
        // No frames are pumped between this call and the reload, or the prewarm could finish and
        // call back normally.
        ExpectRun("font.prewarm_text('/f.fontc', 'Lorem ipsum dolor sit amet', function() called = true end)\n");
        WriteFont("f.fontc", "material: \"/font.materialc\" font: \"/mono.ttf\" size: 20 output_format: TYPE_DISTANCE_FIELD");
        // m_Font is used again by Frames and TearDown, so the test relies on the reload keeping
        // the same resource object.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/f.fontc", 0));
        // Pumping gives a callback that wrongly survived its chance to run; without it the check
        // below would prove little.
        Frames();
        ExpectRun("assert(called == nil)\n");
    }
}

namespace qeFontResourceTest
{
    TEST_F(ScriptFontTest, TextMetricsWrapLinesAndMeasureBadMarkupAsPlainText)
    {
        // The results are globals so that the C++ code below can read 'bad'. Wrapping at width 50
        // must give at least three times the height of the single line. Options are checked
        // strictly: line_break = 1 is refused rather than taken as true, and so is an options
        // argument that is not a table.
        ExpectRun("local text = 'The quick brown fox jumps over the lazy dog'\n"
                  "one = resource.get_text_metrics('/f.fontc', text)\n"
                  "wrapped = resource.get_text_metrics(hash('/f.fontc'), text, {line_break = true, width = 50})\n"
                  "assert(wrapped.height >= 3 * one.height, wrapped.height .. ' ' .. one.height)\n"
                  "assert(wrapped.width <= one.width and one.max_ascent > 0 and one.max_descent > 0)\n"
                  "bad = resource.get_text_metrics('/f.fontc', 'a<color=#ff0000 b', {leading = 2, tracking = 0})\n"
                  "local ok, err = pcall(resource.get_text_metrics, '/f.fontc', 'a', {width = 'wide'})\n"
                  "assert(not ok and err:find(\"Wrong type for table attribute 'width'. Expected number\", 1, true), err)\n"
                  "ok, err = pcall(resource.get_text_metrics, '/f.fontc', 'a', {line_break = 1})\n"
                  "assert(not ok and err:find('Expected boolean', 1, true), err)\n"
                  "assert(not pcall(resource.get_text_metrics, '/none.fontc', 'a'))\n"
                  "assert(not pcall(resource.get_text_metrics, '/f.fontc', 'a', 5))\n");
        // These match the options given for 'bad': leading 2, and tracking 0 from the zero
        // initialisation. The width is far beyond what this short text needs, so it does not limit
        // the result.
        qeFont::LayoutSettings settings = {};
        settings.m_Leading = 2.0f;
        settings.m_Width = 100000.0f;
        qeRender::TextMetrics plain;
        qeRender::GetTextMetrics(GetFontResourceFontMap(m_Font), "a<color=#ff0000 b", &settings, &plain);
        lua_getglobal(L, "bad");
        // The table stays below the field it yields, so index -1 is now the width and both values
        // are popped at the end.
        lua_getfield(L, -1, "width");
        EXPECT_FLOAT_EQ(plain.m_Width, (float)lua_tonumber(L, -1));
        // Two zero widths would also compare equal, so the measured text must have a real extent.
        EXPECT_GT(plain.m_Width, 0.0f);
        lua_pop(L, 2);
    }
}
