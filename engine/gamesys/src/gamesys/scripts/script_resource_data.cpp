// The "resource" module's atlases (texture sets built from Lua tables and
// read back), buffer resources (created, shared and replaced from "buffer"
// userdata) and sound data made from bytes.
//
// Tables from scripts are checked completely before anything is allocated
// or created: a Lua error leaves nothing behind, and the arrays sized from
// a table's length are only written at keys 1..length.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <buffer_ydf.h>
#include <texture_set_ydf.h>

#include <qesdk/font/markup.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/script_resource.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/font_map.h>
#include <qesdk/resource/resource_result.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>

#include "script_resource_private.h"

namespace qeGameSystem
{
    using qeGameSystemYDF::SpriteGeometry;
    using qeGameSystemYDF::TextureSet;
    using qeGameSystemYDF::TextureSetAnimation;

    // ------------------------------------------------------------------ atlases

    // Script playback constants (index) to the texture set's numbering, and back.
    static const uint32_t PLAYBACK_TO_FILE[7] = {0, 1, 2, 6, 3, 4, 5};
    // The inverse of PLAYBACK_TO_FILE: script value 3 is stored as 6 and entry 6 here gives 3
    // back, script value 4 is stored as 3 and entry 3 gives 4. A change to one table needs the
    // matching change in the other, or GetAtlas reports a different playback than CreateAtlas was
    // given.
    static const uint32_t PLAYBACK_FROM_FILE[7] = {0, 1, 2, 4, 5, 6, 3};

    // Requires the table at `index` to hold its entries exactly at the keys
    // 1..#t; returns #t.
    static uint32_t CheckArrayKeys(lua_State* L, int index, const char* name, int owner)
    {
        // `index` must be absolute, since lua_next is called with a key on top of the stack and a
        // negative index would then point at something else.
        uint32_t length = (uint32_t)lua_objlen(L, index);
        uint32_t count = 0;
        lua_pushnil(L);
        while (lua_next(L, index) != 0)
        {
            // The value is dropped and the key stays, as lua_next needs the key to find the next
            // entry.
            lua_pop(L, 1);
            double key = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
            // A key that is not a number was turned into 0.0 and fails the first test. With a
            // length of 3, key 4 fails the second, and 1.5 fails the third because it truncates to
            // 1.
            if (key < 1.0 || key > (double)length || key != (double)(uint32_t)key)
            {
                if (owner > 0)
                    qeScript::RaiseError(L, "Invalid key in %s table for geometry [%d], entries must be at 1..%u", name, owner, length);
                qeScript::RaiseError(L, "Invalid key in '%s' table, entries must be at 1..%u", name, length);
            }
            ++count;
        }
        // The loop has shown that the keys found are distinct whole numbers within 1..length, so
        // an equal count means there is no hole. For a table with entries at 1, 2 and 4 whose
        // length is given as 4, the count is 3 and this raises.
        if (count != length)
            qeScript::RaiseError(L, "Invalid key in '%s' table, entries must be at 1..%u", name, length);
        return length;
    }

    // Leaves the field's table on the stack and returns its absolute index, which stays usable
    // while more values are pushed. The caller has to pop it.
    static int PushTableField(lua_State* L, int table, const char* key)
    {
        lua_getfield(L, table, key);
        if (!lua_istable(L, -1))
            qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", key, "table", luaL_typename(L, -1));
        return lua_gettop(L);
    }

    // A number array of a geometry: its length a multiple of `multiple`, its
    // entries numbers at 1..length; with `integers` each a number that
    // truncates into 0..2^32-1 (no NaN, infinity or negative index).
    static void CheckGeometryArray(lua_State* L, int geometry, const char* name, uint32_t multiple, int key, bool integers)
    {
        int array = PushTableField(L, geometry, name);
        uint32_t length = (uint32_t)lua_objlen(L, array);
        // With `multiple` 2, seven entries leave a remainder of 1 and are refused. An empty array
        // passes this and the checks after it, so a geometry may have no vertices, uvs or indices.
        if (length % multiple != 0)
            qeScript::RaiseError(L, "Uneven number of entries in %s table for geometry [%d]", name, key);
        CheckArrayKeys(L, array, name, key);
        for (uint32_t i = 1; i <= length; ++i)
        {
            lua_rawgeti(L, array, (int)i);
            if (lua_type(L, -1) != LUA_TNUMBER)
                qeScript::RaiseError(L, "Wrong type in %s table for geometry [%d]: expected number, got %s", name, key, luaL_typename(L, -1));
            int64_t integer = 0;
            // The range is that of uint32_t, because ReadNumbers later casts these values without
            // checking again.
            if (integers && !qeScript::NumberToInteger(lua_tonumber(L, -1), 0, UINT32_MAX, &integer))
                qeScript::RaiseError(L, "Wrong type in %s table for geometry [%d]: expected integer, got %s", name, key, lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }

    // Pushes the optional array `key` of the table at `table`; 0 when absent.
    static int PushOptionalTable(lua_State* L, int table, const char* key)
    {
        // The nil of an absent field stays on the stack with the return value 0, so the caller
        // must remove it in both cases. 0 is never a valid stack index and can stand for "absent".
        lua_getfield(L, table, key);
        if (lua_isnil(L, -1))
            return 0;
        if (!lua_istable(L, -1))
            qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", key, "table", luaL_typename(L, -1));
        return lua_gettop(L);
    }

    // What the first pass learned, and what the second sizes its arrays by. m_Frames is the sum
    // over the animations and leaves out the one entry that each geometry gets of its own.
    struct AtlasCounts
    {
        uint32_t m_Geometries;
        uint32_t m_Animations;
        uint32_t m_Frames;
    };

    // The first pass: every check, nothing allocated.
    static void CheckAtlasTable(lua_State* L, AtlasCounts* counts)
    {
        // Expects the atlas table at index 2. The stack height is kept so that whatever the
        // optional tables left behind, nil or table, goes away in one step at the end.
        int top = lua_gettop(L);
        uint32_t geometry_count = 0;
        int geometries = PushOptionalTable(L, 2, "geometries");
        if (geometries)
        {
            geometry_count = CheckArrayKeys(L, geometries, "geometries", 0);
            for (uint32_t j = 1; j <= geometry_count; ++j)
            {
                lua_rawgeti(L, geometries, (int)j);
                if (!lua_istable(L, -1))
                    qeScript::RaiseError(L, "Wrong type for geometry [%u]. Expected table, got %s", j, luaL_typename(L, -1));
                int geometry = lua_gettop(L);
                CheckGeometryArray(L, geometry, "vertices", 2, (int)j, false);
                CheckGeometryArray(L, geometry, "uvs", 2, (int)j, false);
                CheckGeometryArray(L, geometry, "indices", 3, (int)j, true);
                // The values are dropped here: these calls are made for the errors they raise on a
                // bad field. BuildAtlasMessage repeats them with the same defaults when it holds
                // allocated storage, so a field read there has to be checked here as well.
                TableInteger(L, geometry, "width", true, 0);
                TableInteger(L, geometry, "height", true, 0);
                TableNumber(L, geometry, "pivot_x", true, 0.5);
                TableNumber(L, geometry, "pivot_y", true, 0.5);
                TableBoolean(L, geometry, "rotated", true, false);
                lua_pop(L, 1);
            }
        }

        uint32_t animation_count = 0;
        uint32_t frame_count = 0;
        int animations = PushOptionalTable(L, 2, "animations");
        if (animations)
        {
            animation_count = CheckArrayKeys(L, animations, "animations", 0);
            for (uint32_t k = 1; k <= animation_count; ++k)
            {
                lua_rawgeti(L, animations, (int)k);
                if (!lua_istable(L, -1))
                    qeScript::RaiseError(L, "Invalid 'id' in animations table at index [%u], either missing or wrong type", k);
                int animation = lua_gettop(L);
                lua_getfield(L, animation, "id");
                // lua_isstring also accepts a number, so an id of 7 passes and is stored as the
                // text "7" by the second pass.
                if (!lua_isstring(L, -1))
                    qeScript::RaiseError(L, "Invalid 'id' in animations table at index [%u], either missing or wrong type", k);
                lua_pop(L, 1);
                TableInteger(L, animation, "width", false, 0);
                TableInteger(L, animation, "height", false, 0);
                int64_t playback = TableInteger(L, animation, "playback", true, 1);
                // The second pass uses this value as an index into the seven entries of
                // PLAYBACK_TO_FILE, so the range has to be settled here.
                if (playback < 0 || playback > 6)
                    qeScript::RaiseError(L, "Invalid playback in animation [%u]: %lld, must be one of go.PLAYBACK_*", k, (long long)playback);
                TableInteger(L, animation, "fps", true, 30);
                TableBoolean(L, animation, "flip_vertical", true, false);
                TableBoolean(L, animation, "flip_horizontal", true, false);
                int frames = PushOptionalTable(L, animation, "frames");
                if (frames)
                {
                    // A hole in the list reads as nil and fails the number test below, so entries
                    // 1..n are known to be numbers once the loop is done.
                    uint32_t n = (uint32_t)lua_objlen(L, frames);
                    for (uint32_t f = 1; f <= n; ++f)
                    {
                        lua_rawgeti(L, frames, (int)f);
                        if (lua_type(L, -1) != LUA_TNUMBER)
                            qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", "frames", "number",
                                                 luaL_typename(L, -1));
                        double value = lua_tonumber(L, -1);
                        // Written as a negated range so that NaN, which fails every comparison, is
                        // refused too. The upper bound allows a fraction that truncates to a valid
                        // index: with 3 geometries 3.7 passes and is read as 3, while 4.0 is
                        // refused.
                        if (!(value >= 1.0 && value < (double)geometry_count + 1.0))
                            qeScript::RaiseError(L, "Invalid frame in animation [%u], index %d is outside of geometry bounds 1..%u", k,
                                                 (int)value, geometry_count);
                        lua_pop(L, 1);
                    }
                    if (n == 0)
                        qeScript::RaiseError(L, "Invalid frame interval in animation [%u], animation is empty", k);
                    frame_count += n;
                }
                else
                {
                    // Removes the nil that PushOptionalTable left for the absent "frames" field.
                    lua_pop(L, 1);
                    int64_t start = TableInteger(L, animation, "frame_start", false, 0);
                    int64_t end = TableInteger(L, animation, "frame_end", false, 0);
                    // frame_end is exclusive, which is why the number of geometries plus one is a
                    // legal bound. With 4 geometries, frame_start 2 and frame_end 5 select
                    // geometries 2, 3 and 4. A frame_start of 5 gets past this line but fails the
                    // interval test, since frame_end cannot exceed 5.
                    if (start < 1 || start > (int64_t)geometry_count + 1)
                        qeScript::RaiseError(L, "Invalid frame_start in animation [%u], index %lld is outside of geometry bounds 1..%u", k,
                                             (long long)start, geometry_count);
                    if (end < 1 || end > (int64_t)geometry_count + 1)
                        qeScript::RaiseError(L, "Invalid frame_end in animation [%u], index %lld is outside of geometry bounds 1..%u", k,
                                             (long long)end, geometry_count);
                    // An empty or reversed interval is refused, so the subtraction in the second
                    // pass cannot wrap around and every animation has at least one frame.
                    if (end - start <= 0)
                        qeScript::RaiseError(L, "Invalid frame interval in animation [%u], start - end = %lld", k, (long long)(end - start));
                    frame_count += (uint32_t)(end - start);
                }
                // Drops the animation table together with a "frames" table that may still lie
                // above it, so the stack does not grow with the number of animations.
                lua_settop(L, animation - 1);
            }
        }
        // A missing table and an empty one both end up with a count of 0 and are refused here.
        if (geometry_count == 0)
            qeScript::RaiseError(L, "Atlas requires at least one entry in the 'geometries' table");
        if (animation_count == 0)
            qeScript::RaiseError(L, "Atlas requires at least one entry in the 'animations' table");
        counts->m_Geometries = geometry_count;
        counts->m_Animations = animation_count;
        counts->m_Frames = frame_count;
        lua_settop(L, top);
    }

    // The storage behind a texture_set message built from a table.
    struct AtlasStorage
    {
        // The message does not own its arrays: its pointers lead into the members below. Those
        // must not be resized once the pointers are set, and must live until the message has been
        // encoded.
        TextureSet                     m_Message;
        qeArray<SpriteGeometry>        m_Geometries;
        qeArray<TextureSetAnimation>   m_Animations;
        qeArray<uint64_t>              m_ImageNameHashes;
        qeArray<uint32_t>              m_FrameIndices;
        qeArray<float>                 m_TexCoords;
        qeArray<float>                 m_Floats;     // every geometry's vertices and uvs
        qeArray<uint32_t>              m_Indices;    // every geometry's indices
        qeArray<const char*>           m_Ids;        // copies of the animation ids
    };

    // The array holds plain pointers, so destroying it would not free the strings made by strdup.
    // The animations in the message point at the same strings, so this may run only after
    // encoding.
    static void FreeAtlasStorage(AtlasStorage* storage)
    {
        for (uint32_t i = 0; i < storage->m_Ids.Size(); ++i)
            free((void*)storage->m_Ids[i]);
        storage->m_Ids.SetCapacity(0);
    }

    // `table` may be a negative index, because lua_getfield resolves it before pushing the field.
    // The field must be a table already checked by CheckAtlasTable.
    static uint32_t ArrayLength(lua_State* L, int table, const char* key)
    {
        lua_getfield(L, table, key);
        uint32_t length = (uint32_t)lua_objlen(L, -1);
        lua_pop(L, 1);
        return length;
    }

    // Reads the number array `key` (checked) into out[0..length).
    static void ReadNumbers(lua_State* L, int table, const char* key, float* out_floats, uint32_t* out_integers)
    {
        // Exactly one of the two outputs is expected to be set: the integers are written when
        // out_floats is null. The caller provides room for the whole array, whose length
        // ArrayLength reports.
        lua_getfield(L, table, key);
        uint32_t length = (uint32_t)lua_objlen(L, -1);
        for (uint32_t i = 0; i < length; ++i)
        {
            lua_rawgeti(L, -1, (int)i + 1);
            double value = lua_tonumber(L, -1);
            if (out_floats)
                out_floats[i] = (float)value;
            else
                out_integers[i] = (uint32_t)value;   // checked: 0..2^32-1
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }

    // The second pass over a checked table: raises nothing.
    static void BuildAtlasMessage(lua_State* L, uint64_t texture_hash, float texture_width, float texture_height, const AtlasCounts& counts,
                                  AtlasStorage* s)
    {
        // Works in two steps. Geometries come first, each writing its texture rectangle, and
        // animations then copy those rectangles for their frames. The atlas table is expected at
        // index 2 and the stack is restored at the end.
        int top = lua_gettop(L);
        uint32_t G = counts.m_Geometries;
        // The frame table starts with one entry per geometry, followed by the frames of the
        // animations in order. Three geometries and animations of 2 and 4 frames give 9 entries,
        // and with eight floats each, 72 texture coordinates.
        uint32_t entries = G + counts.m_Frames;
        uint32_t float_count = 0, index_count = 0;
        lua_getfield(L, 2, "geometries");
        int geometries = lua_gettop(L);
        // The lengths are summed up first so that m_Floats and m_Indices get their final size
        // once. Geometries keep raw pointers into these arrays, and growing them later could move
        // the memory away from under those pointers.
        for (uint32_t j = 1; j <= G; ++j)
        {
            lua_rawgeti(L, geometries, (int)j);
            float_count += ArrayLength(L, -1, "vertices") + ArrayLength(L, -1, "uvs");
            index_count += ArrayLength(L, -1, "indices");
            lua_pop(L, 1);
        }
        s->m_Geometries.SetCapacity(G);
        s->m_Geometries.SetSize(G);
        s->m_Animations.SetCapacity(counts.m_Animations);
        s->m_Animations.SetSize(counts.m_Animations);
        s->m_ImageNameHashes.SetCapacity(G);
        s->m_ImageNameHashes.SetSize(G);
        s->m_FrameIndices.SetCapacity(entries);
        s->m_FrameIndices.SetSize(entries);
        s->m_TexCoords.SetCapacity(entries * 8);
        s->m_TexCoords.SetSize(entries * 8);
        s->m_Floats.SetCapacity(float_count ? float_count : 1);
        s->m_Floats.SetSize(float_count);
        s->m_Indices.SetCapacity(index_count ? index_count : 1);
        s->m_Indices.SetSize(index_count);
        // Only the capacity is set, since the ids are pushed one by one. FreeAtlasStorage walks up
        // to the size and so frees just the strings that were really made.
        s->m_Ids.SetCapacity(counts.m_Animations);
        // Cleared because the loops below assign single fields, and the encoder reads the
        // structures as a whole.
        memset((void*)s->m_Geometries.Begin(), 0, sizeof(SpriteGeometry) * G);
        memset((void*)s->m_Animations.Begin(), 0, sizeof(TextureSetAnimation) * counts.m_Animations);

        // A texture that reports no size would make the uv division below a division by zero; with
        // 1 the uvs are left at the scale the script gave.
        float tw = texture_width > 0.0f ? texture_width : 1.0f;
        float th = texture_height > 0.0f ? texture_height : 1.0f;
        uint32_t float_at = 0, index_at = 0;
        for (uint32_t j = 0; j < G; ++j)
        {
            lua_rawgeti(L, geometries, (int)j + 1);
            int geometry = lua_gettop(L);
            SpriteGeometry& g = s->m_Geometries[j];
            uint32_t vertex_count = ArrayLength(L, geometry, "vertices");
            uint32_t uv_count = ArrayLength(L, geometry, "uvs");
            uint32_t indices = ArrayLength(L, geometry, "indices");
            float* vertices = s->m_Floats.Begin() + float_at;
            // The uvs of a geometry lie directly behind its vertices in the shared array, so
            // float_at moves on by both lengths.
            float* uvs = vertices + vertex_count;
            float_at += vertex_count + uv_count;
            ReadNumbers(L, geometry, "vertices", vertices, 0);
            ReadNumbers(L, geometry, "uvs", uvs, 0);
            ReadNumbers(L, geometry, "indices", 0, s->m_Indices.Begin() + index_at);
            g.m_Indices.m_Elements = s->m_Indices.Begin() + index_at;
            g.m_Indices.m_Count = indices;
            index_at += indices;

            lua_getfield(L, geometry, "id");
            // An id that is missing or not a string gives the hash 0. Unlike the id of an
            // animation, a number is not turned into text here, and the first pass does not check
            // the field.
            s->m_ImageNameHashes[j] = lua_type(L, -1) == LUA_TSTRING ? qeHashString64(lua_tostring(L, -1)) : 0;
            lua_pop(L, 1);
            double w = (double)TableInteger(L, geometry, "width", true, 0);
            double h = (double)TableInteger(L, geometry, "height", true, 0);
            double px = TableNumber(L, geometry, "pivot_x", true, 0.5);
            double py = TableNumber(L, geometry, "pivot_y", true, 0.5);
            bool rotated = TableBoolean(L, geometry, "rotated", true, false);
            // If either size is missing, both are measured as the largest x and y among the
            // vertices, with a given size acting as a lower bound. Width 64 without a height and
            // vertices (0,0), (32,0), (32,48) give 64 by 48. This has to happen while the vertices
            // are still in the script's units.
            if (w == 0.0 || h == 0.0)
            {
                for (uint32_t v = 0; v + 1 < vertex_count; v += 2)
                {
                    w = vertices[v] > w ? vertices[v] : w;
                    h = vertices[v + 1] > h ? vertices[v + 1] : h;
                }
            }
            // Negative sizes become 0 before the cast, because converting a negative floating
            // point value to an unsigned integer is undefined.
            g.m_Width = (uint32_t)(w > 0.0 ? w : 0.0);
            g.m_Height = (uint32_t)(h > 0.0 ? h : 0.0);
            g.m_Rotated = rotated;
            // Scripts count the pivot from 0 to 1 with y downwards, while the message counts from
            // the centre with y upwards. The default 0.5, 0.5 becomes 0, 0, and a pivot_y of 0.25
            // becomes 0.25 above the centre. GetAtlas undoes this.
            g.m_PivotX = (float)(px - 0.5);
            g.m_PivotY = (float)(0.5 - py);
            // A geometry without any extent keeps its vertices unscaled
            // instead of dividing by zero.
            float sw = w > 0.0 ? (float)w : 1.0f;
            float sh = h > 0.0 ? (float)h : 1.0f;
            // Moves the vertices to a unit square around the centre and turns y over. In a
            // geometry of 64 by 48, the point (0, 0) becomes (-0.5, 0.5) and (64, 48) becomes
            // (0.5, -0.5). GetAtlas multiplies by the stored width and height to get back.
            for (uint32_t v = 0; v + 1 < vertex_count; v += 2)
            {
                vertices[v] = vertices[v] / sw - 0.5f;
                vertices[v + 1] = 0.5f - vertices[v + 1] / sh;
            }
            // The bounds are collected before v is turned over, so the corner tables below still
            // have to apply 1 - v. The test for v == 0 lets the first pair set the bounds;
            // starting from 0 would pull every rectangle towards the origin. Without uvs the
            // bounds stay 0.
            float umin = 0, umax = 0, vmin = 0, vmax = 0;
            for (uint32_t v = 0; v + 1 < uv_count; v += 2)
            {
                float u = uvs[v] / tw, t = uvs[v + 1] / th;
                if (v == 0 || u < umin) umin = u;
                if (v == 0 || u > umax) umax = u;
                if (v == 0 || t < vmin) vmin = t;
                if (v == 0 || t > vmax) vmax = t;
                uvs[v] = u;
                // The stored v runs the other way than the script's. In a texture 256 high, a
                // script value of 64 gives t = 0.25 and is stored as 0.75.
                uvs[v + 1] = 1.0f - t;
            }
            g.m_Vertices.m_Elements = vertices;
            g.m_Vertices.m_Count = vertex_count;
            g.m_Uvs.m_Elements = uvs;
            g.m_Uvs.m_Count = uv_count;
            float* rect = &s->m_TexCoords[j * 8];
            if (rotated)
            {
                // The same four corners as in the unrotated case, in the same direction, but
                // starting one corner later: the order begins at (umin, 1 - vmin) instead of
                // (umin, 1 - vmax).
                const float corners[8] = {umin, 1 - vmin, umax, 1 - vmin, umax, 1 - vmax, umin, 1 - vmax};
                memcpy(rect, corners, sizeof(corners));
            }
            else
            {
                const float corners[8] = {umin, 1 - vmax, umin, 1 - vmin, umax, 1 - vmin, umax, 1 - vmax};
                memcpy(rect, corners, sizeof(corners));
            }
            // The first G entries map each geometry to itself, so an entry below G is also a
            // geometry index.
            s->m_FrameIndices[j] = j;
            lua_settop(L, geometry - 1);
        }

        lua_getfield(L, 2, "animations");
        int animations = lua_gettop(L);
        // Animation entries begin right after the entries of the geometries, and `e` runs on
        // across all animations without gaps.
        uint32_t e = G;
        for (uint32_t k = 0; k < counts.m_Animations; ++k)
        {
            lua_rawgeti(L, animations, (int)k + 1);
            int animation = lua_gettop(L);
            TextureSetAnimation& a = s->m_Animations[k];
            lua_getfield(L, animation, "id");
            // Copied because Lua guarantees the string only while the value is on the stack, and
            // the message needs it until encoding. A number is converted in the stack slot that
            // the pop below removes, so the script's table keeps its number.
            a.m_Id = strdup(lua_tostring(L, -1));
            s->m_Ids.Push(a.m_Id);
            lua_pop(L, 1);
            a.m_Width = (uint32_t)TableInteger(L, animation, "width", false, 0);
            a.m_Height = (uint32_t)TableInteger(L, animation, "height", false, 0);
            a.m_Fps = (uint32_t)TableInteger(L, animation, "fps", true, 30);
            // The index is within 0..6, as CheckAtlasTable has refused any other playback.
            a.m_Playback = (qeGameSystemYDF::Playback)PLAYBACK_TO_FILE[TableInteger(L, animation, "playback", true, 1)];
            a.m_FlipHorizontal = TableBoolean(L, animation, "flip_horizontal", true, false) ? 1 : 0;
            a.m_FlipVertical = TableBoolean(L, animation, "flip_vertical", true, false) ? 1 : 0;
            // Start and end are positions in the whole frame table, the end exclusive. With 3
            // geometries, a first animation of 2 frames gets 3..5 and a following one of 4 frames
            // gets 5..9.
            a.m_Start = e;
            lua_getfield(L, animation, "frames");
            uint32_t first = 0, count = 0;
            bool listed = lua_istable(L, -1);
            if (listed)
            {
                count = (uint32_t)lua_objlen(L, -1);
            }
            else
            {
                first = (uint32_t)TableInteger(L, animation, "frame_start", false, 0);
                // frame_end is exclusive and known to be greater than frame_start, so the
                // difference is the number of frames and at least 1.
                count = (uint32_t)TableInteger(L, animation, "frame_end", false, 0) - first;
            }
            for (uint32_t f = 0; f < count; ++f)
            {
                uint32_t geometry = first + f;
                if (listed)
                {
                    lua_rawgeti(L, -1, (int)f + 1);
                    geometry = (uint32_t)lua_tonumber(L, -1);
                    lua_pop(L, 1);
                }
                // Script indices start at 1, hence the subtraction. The source rectangle always
                // lies in the first G entries, which the geometry loop has filled, so the copy
                // never reads a frame entry that is yet to be written.
                memcpy(&s->m_TexCoords[e * 8], &s->m_TexCoords[(geometry - 1) * 8], 8 * sizeof(float));
                s->m_FrameIndices[e] = geometry - 1;
                ++e;
            }
            a.m_End = e;
            lua_settop(L, animation - 1);
        }

        TextureSet& m = s->m_Message;
        memset((void*)&m, 0, sizeof(m));
        m.m_Texture = "";
        m.m_TextureHash = texture_hash;
        m.m_UseGeometries = 1;
        m.m_Geometries.m_Elements = s->m_Geometries.Begin();
        m.m_Geometries.m_Count = G;
        m.m_ImageNameHashes.m_Elements = s->m_ImageNameHashes.Begin();
        m.m_ImageNameHashes.m_Count = G;
        m.m_Animations.m_Elements = s->m_Animations.Begin();
        m.m_Animations.m_Count = counts.m_Animations;
        m.m_TexCoords.m_Data = (uint8_t*)s->m_TexCoords.Begin();
        // This count is in bytes while the other counts of the message are in elements: 9 entries
        // of eight 4-byte floats make 288.
        m.m_TexCoords.m_Count = entries * 8 * sizeof(float);
        m.m_FrameIndices.m_Elements = s->m_FrameIndices.Begin();
        m.m_FrameIndices.m_Count = entries;
        lua_settop(L, top);
    }

    // Reads the atlas table at index 2 and encodes it as a "texturesetc" file.
    static void EncodeAtlasTable(lua_State* L, qeArray<uint8_t>& out_bytes)
    {
        // Both atlas functions must have their table at index 2, since the index is fixed here and
        // in the two passes. Anything that can refuse the input comes before the storage is
        // allocated, because a Lua error would jump past the code that frees it.
        luaL_checktype(L, 2, LUA_TTABLE);
        lua_getfield(L, 2, "texture");
        uint64_t texture_hash = qeScript::CheckHashOrString(L, lua_gettop(L));
        lua_pop(L, 1);
        // The texture has to exist already: its size turns the uvs from texels into fractions of
        // the texture.
        TextureResource* texture = (TextureResource*)CheckResourceOfType(L, g_ResourceModule.m_Factory, texture_hash, "texturec");
        float tw = (float)qeGraphics::GetTextureWidth(g_ResourceModule.m_GraphicsContext, texture->m_Texture);
        float th = (float)qeGraphics::GetTextureHeight(g_ResourceModule.m_GraphicsContext, texture->m_Texture);
        AtlasCounts counts;
        CheckAtlasTable(L, &counts);
        AtlasStorage* storage = new AtlasStorage();
        BuildAtlasMessage(L, texture_hash, tw, th, counts, storage);
        qeYDF::SaveMessageToArray(&storage->m_Message, out_bytes);
        // Goes before the delete, which would lose the list of strings, and after the encoding,
        // which still reads them.
        FreeAtlasStorage(storage);
        delete storage;
    }

    static const char* const ATLAS_EXTENSIONS[] = {"texturesetc"};

    static int CreateAtlas(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        uint64_t path_hash = CheckCreatePath(L, factory, path, ATLAS_EXTENSIONS, 1);
        // Fetched before the resource is created, so that an error at this point does not leave a
        // resource that no collection tracks.
        qeGameObject::HCollection collection = GetScriptCollection(L);
        qeArray<uint8_t> bytes;
        // The array is still empty while this can raise, so an error in the table has no memory to
        // lose.
        EncodeAtlasTable(L, bytes);
        void* resource = 0;
        qeResource::Result result = qeResource::CreateResource(factory, path, bytes.Begin(), bytes.Size(), &resource);
        // Released by hand before the result is looked at, because raising a Lua error may leave
        // the function without running destructors.
        bytes.SetCapacity(0);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, path_hash, path);
        qeGameObject::TrackRuntimeResource(collection, path_hash);
        qeScript::PushHash(L, path_hash);
        return 1;
    }

    static int SetAtlas(lua_State* L)
    {
        const char* path = 0;
        uint64_t path_hash = CheckResourcePath(L, 1, &path);
        // The resource itself is not needed; the call makes sure that the path names an existing
        // texture set before the table is read.
        CheckResourceOfType(L, g_ResourceModule.m_Factory, path_hash, "texturesetc");
        qeArray<uint8_t> bytes;
        EncodeAtlasTable(L, bytes);
        qeResource::Result result = SetResourceNamed(path_hash, path, bytes.Begin(), bytes.Size());
        // As in CreateAtlas, the bytes are given back before the error path can leave the
        // function.
        bytes.SetCapacity(0);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, path_hash, path);
        return 0;
    }

    // Undoes the scaling of BuildAtlasMessage for pairs of x and y and stores the list in the
    // table on top of the stack. x becomes (x + offset_x) * scale_x, and a flipped y becomes
    // (offset_y - y) * scale_y. A stored vertex (0.5, -0.5) in a geometry of 64 by 48 gives (64,
    // 48). offset_y has no effect without flip_y.
    static void PushFloats(lua_State* L, const char* key, const float* values, uint32_t count, float scale_x, float offset_x, float scale_y,
                           float offset_y, bool flip_y)
    {
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i + 1 < count; i += 2)
        {
            lua_pushnumber(L, (values[i] + offset_x) * scale_x);
            lua_rawseti(L, -2, (int)i + 1);
            float y = flip_y ? (offset_y - values[i + 1]) : values[i + 1];
            lua_pushnumber(L, y * scale_y);
            lua_rawseti(L, -2, (int)i + 2);
        }
        lua_setfield(L, -2, key);
    }

    static void SetNumberField(lua_State* L, const char* key, double value)
    {
        lua_pushnumber(L, value);
        lua_setfield(L, -2, key);
    }

    static void SetBooleanField(lua_State* L, const char* key, bool value)
    {
        lua_pushboolean(L, value);
        lua_setfield(L, -2, key);
    }

    // Builds a table in the form that CreateAtlas accepts, reversing the conversions of
    // BuildAtlasMessage. Frames are always given as a "frames" list, even if the atlas was made
    // with frame_start and frame_end. The id of a geometry is not returned, as the message holds
    // only its hash.
    static int GetAtlas(lua_State* L)
    {
        uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
        TextureSetResource* resource = (TextureSetResource*)CheckResourceOfType(L, g_ResourceModule.m_Factory, path_hash, "texturesetc");
        const TextureSet* m = resource->m_TextureSet;
        // Without a texture the scale stays 1 and the uvs are returned as fractions.
        float tw = 1.0f, th = 1.0f;
        if (resource->m_Texture)
        {
            tw = (float)qeGraphics::GetTextureWidth(g_ResourceModule.m_GraphicsContext, resource->m_Texture->m_Texture);
            th = (float)qeGraphics::GetTextureHeight(g_ResourceModule.m_GraphicsContext, resource->m_Texture->m_Texture);
        }
        lua_newtable(L);
        // The hash takes precedence, and the name is used for a texture set that carries no hash.
        if (m->m_TextureHash)
            qeScript::PushHash(L, m->m_TextureHash);
        else
            lua_pushstring(L, m->m_Texture ? m->m_Texture : "");
        lua_setfield(L, -2, "texture");

        lua_createtable(L, (int)m->m_Animations.m_Count, 0);
        for (uint32_t k = 0; k < m->m_Animations.m_Count; ++k)
        {
            const TextureSetAnimation& a = m->m_Animations[k];
            lua_newtable(L);
            lua_pushstring(L, a.m_Id ? a.m_Id : "");
            lua_setfield(L, -2, "id");
            SetNumberField(L, "width", a.m_Width);
            SetNumberField(L, "height", a.m_Height);
            SetNumberField(L, "fps", a.m_Fps);
            // A stored value outside the table is reported as 0 instead of being used as an index.
            SetNumberField(L, "playback", (uint32_t)a.m_Playback < 7 ? PLAYBACK_FROM_FILE[a.m_Playback] : 0);
            SetBooleanField(L, "flip_horizontal", a.m_FlipHorizontal != 0);
            SetBooleanField(L, "flip_vertical", a.m_FlipVertical != 0);
            lua_newtable(L);
            int n = 1;
            // The second bound keeps the loop within the frame table if an animation's end lies
            // beyond it. Stored indices count from 0 and scripts from 1.
            for (uint32_t i = a.m_Start; i < a.m_End && i < m->m_FrameIndices.m_Count; ++i)
            {
                lua_pushnumber(L, m->m_FrameIndices[i] + 1);
                lua_rawseti(L, -2, n++);
            }
            lua_setfield(L, -2, "frames");
            lua_rawseti(L, -2, (int)k + 1);
        }
        lua_setfield(L, -2, "animations");

        lua_createtable(L, (int)m->m_Geometries.m_Count, 0);
        for (uint32_t j = 0; j < m->m_Geometries.m_Count; ++j)
        {
            const SpriteGeometry& g = m->m_Geometries[j];
            lua_newtable(L);
            SetNumberField(L, "width", g.m_Width);
            SetNumberField(L, "height", g.m_Height);
            SetNumberField(L, "pivot_x", g.m_PivotX + 0.5);
            // Equals 0.5 - m_PivotY, the reverse of what the build did: a stored 0.25 comes back
            // as 0.25 and a stored 0 as 0.5.
            SetNumberField(L, "pivot_y", 1.0 - (g.m_PivotY + 0.5));
            SetBooleanField(L, "rotated", g.m_Rotated);
            // The mask rounds an odd count down, 7 to 6, so that PushFloats sees whole pairs.
            PushFloats(L, "vertices", g.m_Vertices.m_Elements, g.m_Vertices.m_Count & ~1u, (float)g.m_Width, 0.5f, (float)g.m_Height, 0.5f,
                       true);
            PushFloats(L, "uvs", g.m_Uvs.m_Elements, g.m_Uvs.m_Count & ~1u, tw, 0.0f, th, 1.0f, true);
            lua_createtable(L, (int)g.m_Indices.m_Count, 0);
            for (uint32_t i = 0; i < g.m_Indices.m_Count; ++i)
            {
                lua_pushnumber(L, g.m_Indices[i]);
                lua_rawseti(L, -2, (int)i + 1);
            }
            lua_setfield(L, -2, "indices");
            lua_rawseti(L, -2, (int)j + 1);
        }
        lua_setfield(L, -2, "geometries");
        return 1;
    }

    // ------------------------------------------------------------------ buffers

    static void SetResourceBuffer(BufferResource* resource, qeBuffer::HBuffer buffer)
    {
        // Takes over `buffer` and copies its count, stride and version, so that these cached
        // fields always match the buffer in use. The previous buffer is not destroyed here;
        // callers do that first, or its handle is lost.
        uint32_t count = 0;
        qeBuffer::GetCount(buffer, &count);
        uint32_t version = 0;
        qeBuffer::GetDataVersion(buffer, &version);
        resource->m_Buffer = buffer;
        resource->m_ElementCount = count;
        resource->m_Stride = qeBuffer::GetElementSize(buffer);
        resource->m_DataVersion = version;
    }

    // Points `wrapper` at `resource` with a reference of its own, which the
    // wrapper gives back when collected; the reference it held before (of
    // another resource) is released.
    static void HandWrapperToResource(qeScript::LuaHBuffer* wrapper, uint64_t path_hash, BufferResource* resource);

    static const char* const BUFFER_EXTENSIONS[] = {"bufferc"};

    static int CreateBuffer(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        uint64_t path_hash = CheckCreatePath(L, factory, path, BUFFER_EXTENSIONS, 1);
        luaL_checktype(L, 2, LUA_TTABLE);
        lua_getfield(L, 2, "buffer");
        qeScript::LuaHBuffer* wrapper = qeScript::RequireLuaBuffer(L, lua_gettop(L));
        // Handing over ownership is the default here, while SetBuffer copies unless it is asked to
        // transfer.
        bool transfer = TableBoolean(L, 2, "transfer_ownership", true, true);
        qeGameObject::HCollection collection = GetScriptCollection(L);

        // Only a script-owned buffer can change hands: a resource's buffer
        // stays with its resource, a native one with the code that made it,
        // and without a transfer the script keeps its own.
        qeBuffer::HBuffer source = wrapper->GetHandle();
        bool take = transfer && wrapper->m_Owner == qeScript::BUFFER_OWNER_SCRIPT;
        qeBuffer::HBuffer stored = source;
        if (!take)
        {
            // Cloned before the resource exists, so a failure has nothing to undo.
            qeBuffer::Result clone_result = qeBuffer::Clone(source, &stored);
            if (clone_result != qeBuffer::RESULT_OK)
            {
                if (wrapper->m_Owner == qeScript::BUFFER_OWNER_RESOURCE)
                    return qeScript::RaiseError(L, "Unable to create buffer resource '%s' from buffer resource '%s': %s (%d).", path,
                                                qeHashReverseSafe64(wrapper->m_ResourcePathHash), qeBuffer::GetResultText(clone_result),
                                                (int)clone_result);
                return qeScript::RaiseError(L, "Unable to create buffer resource '%s': %s (%d).", path,
                                            qeBuffer::GetResultText(clone_result), (int)clone_result);
            }
        }

        // The resource is made from the smallest description and then given
        // the buffer.
        qeGameSystemYDF::StreamDesc stream;
        memset((void*)&stream, 0, sizeof(stream));
        stream.m_Name = "";
        stream.m_ValueType = qeGameSystemYDF::VALUE_TYPE_INT8;
        stream.m_ValueCount = 1;
        // The description points at this local, so it must stay in scope until SaveMessageToArray
        // has run.
        int32_t zero = 0;
        stream.m_I.m_Elements = &zero;
        stream.m_I.m_Count = 1;
        qeGameSystemYDF::BufferDesc desc;
        memset((void*)&desc, 0, sizeof(desc));
        desc.m_Streams.m_Elements = &stream;
        desc.m_Streams.m_Count = 1;
        qeArray<uint8_t> bytes;
        qeYDF::SaveMessageToArray(&desc, bytes);
        void* created = 0;
        qeResource::Result result = qeResource::CreateResource(factory, path, bytes.Begin(), bytes.Size(), &created);
        bytes.SetCapacity(0);
        if (result != qeResource::RESULT_OK)
        {
            // Only a clone belongs to this function. A buffer that was to change hands is still
            // owned by the script's wrapper and must survive the failure.
            if (!take)
                qeBuffer::Destroy(stored);
            return RaiseResourceError(L, result, path_hash, path);
        }
        BufferResource* resource = (BufferResource*)created;
        // Creation gave the resource a buffer of its own from the tiny description. It is
        // destroyed before `stored` takes its place, and the description is dropped since it does
        // not describe the new buffer.
        qeBuffer::Destroy(resource->m_Buffer);
        if (resource->m_BufferDesc)
            qeYDF::FreeMessage(resource->m_BufferDesc);
        resource->m_BufferDesc = 0;
        SetResourceBuffer(resource, stored);

        // With a transfer the wrapper now refers to the resource, even if the contents had to be
        // cloned because the buffer was not the script's. For a script-owned buffer this also ends
        // the wrapper's ownership, so the buffer is not owned twice.
        if (transfer)
            HandWrapperToResource(wrapper, path_hash, resource);
        qeGameObject::TrackRuntimeResource(collection, path_hash);
        qeScript::PushHash(L, path_hash);
        return 1;
    }

    static void HandWrapperToResource(qeScript::LuaHBuffer* wrapper, uint64_t, BufferResource* resource)
    {
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        if (wrapper->m_Owner == qeScript::BUFFER_OWNER_RESOURCE && wrapper->m_ResourceVersion != 0xFFFF && wrapper->IsResourceAlive())
        {
            // The descriptor must still belong to the path that the wrapper remembers. Otherwise
            // the reference given back would be that of some other resource.
            uint64_t held = 0;
            qeResource::GetPath(factory, wrapper->m_BufferRes, &held);
            // The reference survives a reload of the resource (the
            // descriptor stays, only its version changes).
            if (held == wrapper->m_ResourcePathHash)
                qeResource::Release(factory, wrapper->m_BufferRes);
        }
        // The old reference is released first, so this must not be used to rebind a wrapper to the
        // resource whose reference it already holds: the count could reach zero in between.
        // SetBuffer skips the call when the wrapper already shares the buffer through the same
        // resource.
        qeResource::IncRef(factory, resource);
        *wrapper = qeScript::LuaHBuffer(factory, resource);
    }

    static int GetBuffer(lua_State* L)
    {
        uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        BufferResource* resource = (BufferResource*)CheckResourceOfType(L, factory, path_hash, "bufferc");
        // Checked before the reference is taken, so that the error does not leave a count that
        // nobody gives back.
        if (!qeBuffer::IsIntact(resource->m_Buffer))
            return qeScript::RaiseError(L, "The buffer handle is invalid");
        // This reference belongs to the new wrapper, which releases it when it is collected.
        qeResource::IncRef(factory, resource);
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(factory, resource));
        return 1;
    }

    // Either replaces the resource's buffer or copies into it. With a transfer the resource takes
    // the source, or a clone of it, and the wrapper is bound to the resource. Without one the
    // wrapper is left alone: equal counts are copied in place and different counts replace the
    // buffer by a clone.
    static int SetBuffer(lua_State* L)
    {
        uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
        qeScript::LuaHBuffer* wrapper = qeScript::RequireLuaBuffer(L, 2);
        bool transfer = false;
        if (lua_istable(L, 3))
            transfer = TableBoolean(L, 3, "transfer_ownership", true, false);
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        BufferResource* resource = (BufferResource*)CheckResourceOfType(L, factory, path_hash, "bufferc");
        qeBuffer::HBuffer original = resource->m_Buffer;
        qeBuffer::HBuffer source = wrapper->GetHandle();

        uint32_t source_count = 0;
        // The count is needed for the choice between copy and clone, and the call also refuses a
        // source handle that is not valid before anything is changed.
        qeBuffer::Result r = qeBuffer::GetCount(source, &source_count);
        if (r != qeBuffer::RESULT_OK)
            return qeScript::RaiseError(L, "Unable to get buffer size for source buffer: %s (%d).", qeBuffer::GetResultText(r), (int)r);

        if (transfer)
        {
            if (source != original)
            {
                // A script-owned buffer changes hands; any other is the
                // property of someone else and is copied.
                qeBuffer::HBuffer stored = source;
                if (wrapper->m_Owner != qeScript::BUFFER_OWNER_SCRIPT)
                {
                    // The clone is made while the original is still in place, so a failure leaves
                    // the resource as it was.
                    r = qeBuffer::Clone(source, &stored);
                    if (r != qeBuffer::RESULT_OK)
                        return qeScript::RaiseError(L, "Unable to create cloned buffer: %s (%d)", qeBuffer::GetResultText(r), (int)r);
                }
                qeBuffer::IncreaseDataVersion(original);
                qeBuffer::Destroy(original);
                SetResourceBuffer(resource, stored);
                HandWrapperToResource(wrapper, path_hash, resource);
            }
            else if (wrapper->m_Owner != qeScript::BUFFER_OWNER_RESOURCE || wrapper->m_BufferRes != resource)
            {
                // The wrapper shared the resource's buffer without a
                // reference: it takes one now, since it gives one back when
                // collected.
                qeBuffer::IncreaseDataVersion(original);
                HandWrapperToResource(wrapper, path_hash, resource);
            }
            else
            {
                qeBuffer::IncreaseDataVersion(original);
            }
        }
        else
        {
            uint32_t count = 0;
            r = qeBuffer::GetCount(original, &count);
            if (r != qeBuffer::RESULT_OK)
                return qeScript::RaiseError(L, "Unable to get buffer size for %s: %s (%d).", qeHashReverseSafe64(path_hash),
                                            qeBuffer::GetResultText(r), (int)r);
            if (source == original)
            {
                // Copying a buffer onto itself changes nothing.
            }
            else if (count == source_count)
            {
                // Keeps the resource's handle, so code that holds it sees the new contents.
                r = qeBuffer::Copy(original, source);
                if (r != qeBuffer::RESULT_OK)
                    return qeScript::RaiseError(L, "Could not copy data from buffer: %s (%d).", qeBuffer::GetResultText(r), (int)r);
            }
            else
            {
                // With different counts, say 4 elements against 16, the resource gets a new buffer
                // and the old handle ends. Cloning comes before destroying for the same reason as
                // in the transfer case.
                qeBuffer::HBuffer clone = 0;
                r = qeBuffer::Clone(source, &clone);
                if (r != qeBuffer::RESULT_OK)
                    return qeScript::RaiseError(L, "Unable to create cloned buffer: %s (%d)", qeBuffer::GetResultText(r), (int)r);
                qeBuffer::IncreaseDataVersion(original);
                qeBuffer::Destroy(original);
                SetResourceBuffer(resource, clone);
                // Marks the handle as gone, so that the version update below does not touch a
                // destroyed buffer.
                original = 0;
            }
            // Reached after a copy, and also when the source was the resource's own buffer: the
            // contents are then the same, but the version still moves on.
            if (original)
                qeBuffer::IncreaseDataVersion(original);
        }
        // Read once more because several branches raise the buffer's version without going through
        // SetResourceBuffer, which would leave the cached value behind.
        uint32_t version = 0;
        qeBuffer::GetDataVersion(resource->m_Buffer, &version);
        resource->m_DataVersion = version;
        resource->m_NameHash = path_hash;
        return 0;
    }

    // ------------------------------------------------------------------ sound data

    static const char* const SOUND_EXTENSIONS[] = {"wav", "ogg", "opus", "wavc", "oggc", "opusc"};

    // Accepts a path with a plain or a compiled extension, but looks up the type by the compiled
    // one in lower case. The bytes come from a buffer or a string and may be just the first part
    // of a longer file.
    static int CreateSoundData(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        uint64_t path_hash = CheckCreatePath(L, factory, path, SOUND_EXTENSIONS, sizeof(SOUND_EXTENSIONS) / sizeof(SOUND_EXTENSIONS[0]));
        const char* ext = qeResource::GetExtFromPath(path);
        char type_ext[16];
        size_t length = strlen(ext);
        // None of the plain extensions in the list ends in c, so the last letter tells the two
        // kinds apart: "wav" becomes "wavc" and "OGGC" stays as it is until the loop below makes
        // it "oggc". The longest result from the list, "opusc", needs 6 of the 16 bytes.
        bool compiled = length > 0 && (ext[length - 1] == 'c' || ext[length - 1] == 'C');
        snprintf(type_ext, sizeof(type_ext), compiled ? "%s" : "%sc", ext);
        for (char* c = type_ext; *c; ++c)
            *c = (char)(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
        qeResource::HResourceType type = 0;
        qeResource::Result result = qeResource::GetTypeFromExtension(factory, type_ext, &type);
        if (result != qeResource::RESULT_OK)
            return qeScript::RaiseError(L, "Failed to find resource type '%s': %s %d", type_ext, qeResource::ResultToString(result),
                                        (int)result);
        luaL_checktype(L, 2, LUA_TTABLE);
        // The value is left on the stack until the resource is created, which keeps the buffer or
        // string behind `data` from being collected.
        lua_getfield(L, 2, "data");
        const void* data = 0;
        uint32_t data_size = 0;
        if (qeScript::IsLuaBuffer(L, -1))
        {
            void* bytes = 0;
            qeBuffer::GetBytes(qeScript::RequireLuaBuffer(L, lua_gettop(L))->GetHandle(), &bytes, &data_size);
            data = bytes;
        }
        else if (lua_type(L, -1) == LUA_TSTRING)
        {
            // Sound bytes may contain zeros, so the length comes from Lua and not from a search
            // for the terminator.
            size_t size = 0;
            data = lua_tolstring(L, -1, &size);
            data_size = (uint32_t)size;
        }
        else
        {
            return qeScript::RaiseError(L, "The field must be using either a buffer or a string.");
        }
        uint32_t file_size = data_size;
        if (TableBoolean(L, 2, "partial", true, false))
        {
            // For partial data the script must name the full size. 4096 bytes of a file of 100000
            // are accepted with filesize 100000, and a size equal to the data is allowed. The
            // upper limit makes the cast to uint32_t below exact.
            int64_t size = TableInteger(L, 2, "filesize", false, 0);
            if (size < (int64_t)data_size || size > 0xFFFFFFFFll)
                return qeScript::RaiseError(L, "The file size %lld must be at least the data size %u", (long long)size, data_size);
            file_size = (uint32_t)size;
        }
        qeGameObject::HCollection collection = GetScriptCollection(L);
        void* resource = 0;
        result = qeResource::CreateResourcePartial(factory, type, path, data, data_size, file_size, &resource);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, path_hash, path);
        qeGameObject::TrackRuntimeResource(collection, path_hash);
        qeScript::PushHash(L, path_hash);
        return 1;
    }

    static int SetSound(lua_State* L)
    {
        const char* path = 0;
        uint64_t path_hash = CheckResourcePath(L, 1, &path);
        size_t size = 0;
        // Taken with its length, since the data is binary and may contain zeros.
        const char* data = luaL_checklstring(L, 2, &size);
        qeResource::Result result = SetResourceNamed(path_hash, path, data, (uint32_t)size);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, path_hash, path);
        return 0;
    }

    // Inline sprites are measured at the size their markup asks for, without an image.
    static bool SpriteAtAskedSize(void*, const char*, const qeFont::TextTagAttribute*, float*, float*, qeFont::TextTag*)
    {
        // The outputs are left untouched, so the layout goes on with the sizes it passed in.
        return true;
    }

    static int GetTextMetrics(lua_State* L)
    {
        uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
        size_t length = 0;
        const char* text = luaL_checklstring(L, 2, &length);
        // These defaults hold when the third argument is missing, and also stand in for single
        // fields that the table leaves out.
        double width = 100000.0, leading = 1.0, tracking = 0.0;
        bool line_break = false;
        if (lua_gettop(L) > 2)
        {
            luaL_checktype(L, 3, LUA_TTABLE);
            width = TableNumber(L, 3, "width", true, width);
            leading = TableNumber(L, 3, "leading", true, leading);
            tracking = TableNumber(L, 3, "tracking", true, tracking);
            line_break = TableBoolean(L, 3, "line_break", true, line_break);
        }
        // The arguments and the font are checked before a document or layout is made, so an error
        // raised by them has nothing to free.
        FontResource* font = (FontResource*)CheckResourceOfType(L, g_ResourceModule.m_Factory, path_hash, "fontc");
        qeRender::HFontMap font_map = GetFontResourceFontMap(font);
        qeFont::LayoutSettings settings;
        memset(&settings, 0, sizeof(settings));
        settings.m_Size = qeRender::GetFontMapSize(font_map);
        settings.m_Width = (float)width;
        settings.m_Leading = (float)leading;
        settings.m_Tracking = (float)tracking;
        settings.m_InlineImage = SpriteAtAskedSize;
        settings.m_MonospacePadding = qeRender::GetFontMapPadding(font_map);
        settings.m_Flags = (uint8_t)((line_break ? qeFont::LAYOUT_FLAG_LINE_BREAK : 0) |
                                     (qeRender::GetFontMapMonospaced(font_map) ? qeFont::LAYOUT_FLAG_MONOSPACED : 0));

        qeFont::TextLayout* layout = 0;
        qeFont::MarkupDocument* document = 0;
        qeFont::MarkupError error;
        if (qeFont::ParseTextMarkup(text, (uint32_t)length, &document, &error) == qeFont::MARKUP_RESULT_OK && document)
        {
            // A layout that fails is treated like markup that does not parse: `layout` is 0 and
            // the plain measurement below is used.
            if (qeFont::LayoutMarkup(qeRender::GetFontCollection(font_map), document, &settings, &layout) != 0)
                layout = 0;
        }
        // Stands outside the branch above so that a document is also deleted if the parser
        // returned one together with an error. The layout is measured after this point and
        // released separately.
        if (document)
            qeFont::DeleteMarkupDocument(document);
        qeRender::TextMetrics metrics;
        if (!layout)
        {
            // Text whose markup does not parse is measured as it stands.
            qeRender::GetTextMetrics(font_map, text, &settings, &metrics);
        }
        else
        {
            qeRender::GetTextLayoutMetrics(font_map, layout, &metrics);
            qeFont::ReleaseTextLayout(layout);
        }
        lua_createtable(L, 0, 4);
        lua_pushnumber(L, metrics.m_Width);
        lua_setfield(L, -2, "width");
        lua_pushnumber(L, metrics.m_Height);
        lua_setfield(L, -2, "height");
        lua_pushnumber(L, metrics.m_MaxAscent);
        lua_setfield(L, -2, "max_ascent");
        lua_pushnumber(L, metrics.m_MaxDescent);
        lua_setfield(L, -2, "max_descent");
        return 1;
    }

    void RegisterResourceDataFunctions(lua_State* L)
    {
        // Expects the module's table on top of the stack and leaves it there. The entry with a
        // null name ends the loop, so new functions go before it.
        static const luaL_Reg functions[] = {
            {"create_atlas", CreateAtlas},   {"set_atlas", SetAtlas},   {"get_atlas", GetAtlas},
            {"create_buffer", CreateBuffer}, {"get_buffer", GetBuffer}, {"set_buffer", SetBuffer},
            {"create_sound_data", CreateSoundData}, {"set_sound", SetSound}, {"get_text_metrics", GetTextMetrics},
            {0, 0},
        };
        for (const luaL_Reg* f = functions; f->name; ++f)
        {
            lua_pushcfunction(L, f->func);
            lua_setfield(L, -2, f->name);
        }
    }
}
