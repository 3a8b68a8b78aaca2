// Damaged bytes given to resource.set (the driver's "damaged" kind: a first
// field that runs past the end of the bytes) for each type whose decoder
// logs what it could not read. The replacement is refused, the old content
// keeps drawing, and both the type's error and what resource.set raises
// name the path the script gave, on the release engine too, which keeps no
// names of hashes: never "<unknown>".
#include "test_engine_replace.h"

#include <stdio.h>

namespace qeReplaceTest
{
    // A row and the type's error that must name the path.
    struct DamagedRow
    {
        ReplaceRow  m_Row;
        const char* m_Error;   // the text before the path
        const char* m_After;   // the text after it
    };

    // name, collection, kind, path, with, twin, before, after, settings
    const DamagedRow DAMAGED_ROWS[] = {
        {{"script", "/cases/misc_script.collection", "damaged", "/misc/paint.scriptc", "", "", Red(), Red(), "replace.protect=1"},
         "Failed to load the script ", " ("},
        {{"lua_module", "/cases/misc_module.collection", "damaged", "/misc/colour.luac", "", "", Red(), Red(), "replace.protect=1"},
         "Failed to load LuaModule message from: ", " ("},
        {{"sprite", "/cases/sprite_red.collection", "damaged", "/sprite/red.spritec", "", "", Red(), Red(), "replace.protect=1"},
         "Sprite ", ": the file could not be decoded."},
        {{"label", "/cases/label_red.collection", "damaged", "/fonts/red.labelc", "", "", Red(), Red(), "replace.protect=1"},
         "Label ", ": the file could not be decoded."},
        {{"material", "/cases/sprite_paint.collection", "damaged", "/paint/sprite_red.materialc", "", "", Red(), Red(),
          "replace.protect=1"},
         "Unable to decode the material ", ""},
        {{"compute_program", "/cases/render_compute.collection", "damaged", "/render/fill_red.computec", "", "", Red(), Red(),
          "replace.protect=1 bootstrap.render=/render/compute.renderc"},
         "Unable to decode the compute program ", ""},
        {{"gui_scene", "/cases/gui_box.collection", "damaged", "/gui/box_red.guic", "", "", Red(), Red(), "replace.protect=1"},
         "Failed to load the GUI scene ", "."},
        {{"gui_script", "/cases/gui_scripted.collection", "damaged", "/gui/paint_red.gui_scriptc", "", "", Red(), Red(),
          "replace.protect=1"},
         "Failed to load the GUI script ", "."},
        {{"render_script", "/cases/render_sprites.collection", "damaged", "/render/red.render_scriptc", "", "", Red(), Red(),
          "replace.protect=1 bootstrap.render=/render/red.renderc"},
         "Failed to load the render script ", "."},
        {{"collision_object", "/cases/physics_wall.collection", "damaged", "/physics/wall.collisionobjectc", "", "", Red(), Red(),
          "replace.protect=1"},
         "Failed to decode collision object '", "'"},
        {{"display_profiles", "/cases/gui_layouts.collection", "damaged", "/gui/wide.display_profilesc", "", "", Red(), Red(),
          "replace.protect=1 display.display_profiles=/gui/wide.display_profilesc"},
         "Unable to decode the display profiles '", "'."},
    };

    class DamagedReplaceTest : public EngineReplaceTest
    {
    };

    // The case before, one swap with damaged bytes, the old content still
    // drawn: the type's error names the path, then what resource.set raised
    // (path hash and path); no line says "<unknown".
    TEST_P(DamagedReplaceTest, RefusedNamingThePath)
    {
        const DamagedRow& row = CaseOf(DAMAGED_ROWS, std::get<0>(GetParam()));
        HEngine engine = StartCase(row.m_Row, std::get<1>(GetParam()));
        if (!engine)
            return;
        EngineScope scope = {engine};
        qeTest::LogCapture log;
        std::string last;
        ASSERT_TRUE(StepUntil(engine, row.m_Row.m_Before, &last)) << "before the swap: " << last << "\n" << WarningsAndErrors(log);
        std::vector<std::string> lines = log.Take();
        size_t first = lines.size();
        Tell("swap");
        ASSERT_TRUE(StepUntilLogged(engine, log, "replace: swapped", &lines)) << "the driver did not swap";
        bool shown = StepUntil(engine, row.m_Row.m_After, &last);
        for (const std::string& line : log.Take())
            lines.push_back(line);
        EXPECT_TRUE(shown) << "after the swap: " << last;
        EXPECT_TRUE(engine->m_Alive);

        char hex[17];
        snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)qeHashString64(row.m_Row.m_Path));
        const std::string error = std::string(row.m_Error) + row.m_Row.m_Path + row.m_After;
        const std::string refused = std::string("replace: refused: ");
        const std::string raised = std::string("): ") + hex + ", " + row.m_Row.m_Path;
        bool logged = false, raised_seen = false;
        std::string all, unknown;
        for (size_t i = first; i < lines.size(); ++i)
        {
            const std::string& line = lines[i];
            all += line;
            logged |= line.find(error) != std::string::npos && line.find("replace: refused") == std::string::npos;
            raised_seen |= line.find(refused) != std::string::npos && line.find(raised) != std::string::npos;
            if (line.find("<unknown") != std::string::npos)
                unknown += line;
        }
        EXPECT_TRUE(logged) << "no \"" << error << "\" in:\n" << all;
        EXPECT_TRUE(raised_seen) << "resource.set raised no error naming " << hex << ", " << row.m_Row.m_Path << " in:\n" << all;
        EXPECT_EQ("", unknown);
    }

    INSTANTIATE_TEST_SUITE_P(Damaged, DamagedReplaceTest,
                             ::testing::Combine(::testing::ValuesIn(RowsOf(DAMAGED_ROWS)), ::testing::Values(RELEASE, DEVELOPMENT)),
                             RowName);
}
