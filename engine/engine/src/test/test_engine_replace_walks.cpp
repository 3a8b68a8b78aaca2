// Walks whose callbacks replace the prototype of an object the walk has not
// reached yet (src/test/projects/replace/walks/, see test_engine_replace.h):
// /first and /second both take part in a walk, /first first, and /first's
// script (nested/flip.lua, in the callback nested.callback names) replaces
// /second's prototype. /second is rebuilt at once; the walk skips the
// record it took of /second, which stays in memory until the walk ends.
// The frame shows /second red before a swap and green after it.
#include "test_engine_replace.h"

namespace qeReplaceTest
{
    // name, collection, kind, path, with, twin, before, after, settings, typed
    //
    // Reload walks: the objects' shared script replaced by resource.set, or
    // read again from its file by a "reload" message to "@resource:", runs
    // /first's on_reload; their shared GUI scene replaced runs /first's
    // init again.
    const ReplaceRow RELOAD_ROWS[] = {
        {"on_reload_after_set", "/cases/walks_script.collection", "reload", "/nested/red.goc", "/nested/green.goc", "", Red(), Green(),
         "nested.callback=on_reload"},
        {"on_reload_after_file_reload", "/cases/walks_file.collection", "file", "/nested/red.goc", "/nested/green.goc", "", Red(),
         Green(), "nested.callback=on_reload walks.shared=/nested/flip.scriptc"},
        {"gui_init_after_set", "/cases/walks_gui.collection", "set", "/walks/gui_red.goc", "/walks/gui_green.goc", "", Red(), Green(),
         "nested.callback=init walks.shared=/walks/flip.guic"},
    };
    QE_REPLACE_ROWS(WalksReload, RELOAD_ROWS);

    // The other walks of several objects: the GUI world's over its scenes
    // when their GUI script is replaced (on_reload), a message posted to
    // each, input offered to each focused object, a level's init.
    const ReplaceRow OTHER_ROWS[] = {
        {"gui_on_reload_after_set", "/cases/walks_gui.collection", "set", "/walks/gui_red.goc", "/walks/gui_green.goc", "", Red(),
         Green(), "nested.callback=on_reload walks.shared=/nested/flip.gui_scriptc"},
        {"message_to_each", "/cases/walks_file.collection", "message", "/nested/red.goc", "/nested/green.goc", "", Red(), Green(),
         "nested.callback=on_message"},
        {"input_to_each", "/cases/walks_input.collection", "input", "/nested/red.goc", "/nested/green.goc", "", Red(), Green(),
         "nested.callback=on_input input.game_binding=/nested/type.input_bindingc", "x"},
        {"init_of_a_level", "/cases/walks_level.collection", "proxy", "/nested/red.goc", "/nested/green.goc", "", Red(), Green(),
         "nested.callback=init"},
    };
    QE_REPLACE_ROWS(WalksOther, OTHER_ROWS);
}
