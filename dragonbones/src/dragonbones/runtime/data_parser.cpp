/*
 * Turns JSON text into the pooled records of data.h. parseJSONDragonBonesData walks the armatures,
 * and ParseArmature reads bones, slots, skins and animations in that order, because each step
 * looks up names or indices from the ones before it. Meshes append their numbers to the two tables
 * shared by the whole DragonBonesData. A shared Reader checks types and ranges and keeps the first
 * error message. Records are handed to their owner even when reading them fails, so returning the
 * root to the pool is all the cleanup a failed parse needs. Atlases take a shorter path that fills
 * a record the caller supplies.
 */
#include "dragonbones/runtime/data_parser.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "dragonbones/runtime/data.h"

namespace dragonBones
{
    using nlohmann::json;

    // Angles in the data are degrees and the records hold radians: 180 becomes about 3.14159.
    static const float DEG_TO_RAD = 3.14159265358979323846f / 180.0f;
    // Offsets into the float table are read back as unsigned 16-bit numbers.
    static const size_t MAX_TABLE_OFFSET = 0xFFFF;
    // Counts go into the int16_t table through a cast to uint16_t, so 65535 is the largest that
    // can be read back.
    static const int64_t MAX_COUNT = 0xFFFF;

    namespace
    {
        // Every reader reports the first fault it meets and makes the parse fail.
        struct Reader
        {
            // May be null, in which case failures are still returned but no message is kept.
            std::string* m_Error;

            bool Fail(const std::string& message)
            {
                // A message already present is kept. Callers can therefore add a general message
                // after a reader has failed, and the more exact inner one still wins. Returning
                // false lets a caller fail and report in one statement.
                if (m_Error && m_Error->empty())
                    *m_Error = message;
                return false;
            }

            static const json* Find(const json& object, const char* key)
            {
                // Anything that is not an object is treated as having no keys. The pointer
                // returned refers into the parsed document and lives only as long as that does. A
                // key whose value is JSON null counts as present, so most readers reject it
                // instead of using their fallback.
                if (!object.is_object())
                    return nullptr;
                json::const_iterator it = object.find(key);
                return it == object.end() ? nullptr : &*it;
            }

            bool Number(const json& object, const char* key, double fallback, double* out)
            {
                const json* value = Find(object, key);
                if (!value)
                {
                    *out = fallback;
                    return true;
                }
                // Strings such as "12" are not converted; the value has to be a JSON number.
                if (!value->is_number())
                    return Fail(std::string("\"") + key + "\" is not a number");
                *out = value->get<double>();
                if (!isfinite(*out))
                    return Fail(std::string("\"") + key + "\" is not a finite number");
                return true;
            }

            bool Float(const json& object, const char* key, float fallback, float* out)
            {
                double value = 0.0;
                if (!Number(object, key, fallback, &value))
                    return false;
                // The limit lies just under the largest float, about 3.4e38, so the narrowing
                // below cannot overflow.
                if (fabs(value) > 3.0e38)
                    return Fail(std::string("\"") + key + "\" is out of range");
                *out = (float)value;
                return true;
            }

            bool Integer(const json& value, const char* what, int64_t low, int64_t high, int64_t* out)
            {
                if (!value.is_number())
                    return Fail(std::string(what) + " is not a number");
                double number = value.get<double>();
                // Writing the range test as a negation also rejects NaN. The number is checked as
                // a double before it is cast, since casting a double that does not fit the integer
                // type is undefined. By this test 3.0 passes as 3, while 3.5 fails.
                if (!(number >= (double)low && number <= (double)high) || number != floor(number))
                    return Fail(std::string(what) + " is not an integer in range");
                *out = (int64_t)number;
                return true;
            }

            bool Integer(const json& object, const char* key, int64_t fallback, int64_t low, int64_t high, int64_t* out)
            {
                // The fallback is returned as given, without the range check, so a caller has to
                // pass one that suits it.
                const json* value = Find(object, key);
                if (!value)
                {
                    *out = fallback;
                    return true;
                }
                return Integer(*value, (std::string("\"") + key + "\"").c_str(), low, high, out);
            }

            bool String(const json& object, const char* key, const std::string& fallback, std::string* out)
            {
                const json* value = Find(object, key);
                if (!value)
                {
                    *out = fallback;
                    return true;
                }
                if (!value->is_string())
                    return Fail(std::string("\"") + key + "\" is not a string");
                *out = value->get_ref<const std::string&>();
                return true;
            }

            bool Bool(const json& object, const char* key, bool fallback, bool* out)
            {
                const json* value = Find(object, key);
                if (!value)
                {
                    *out = fallback;
                    return true;
                }
                if (!value->is_boolean())
                    return Fail(std::string("\"") + key + "\" is not a boolean");
                *out = value->get<bool>();
                return true;
            }

            // An optional array (null when absent); a present non-array fails.
            bool Array(const json& object, const char* key, const json** out)
            {
                *out = Find(object, key);
                // `out` is set even on failure, so it is meaningful only when the result is true.
                if (*out && !(*out)->is_array())
                    return Fail(std::string("\"") + key + "\" is not an array");
                return true;
            }

            bool Object(const json& object, const char* key, const json** out)
            {
                *out = Find(object, key);
                if (*out && !(*out)->is_object())
                    return Fail(std::string("\"") + key + "\" is not an object");
                return true;
            }

            bool Numbers(const json& object, const char* key, std::vector<double>* out)
            {
                const json* array = 0;
                if (!Array(object, key, &array))
                    return false;
                // An absent key and an empty array both give an empty list. ParseMesh depends on
                // this: no "weights" simply means an unweighted mesh.
                out->clear();
                if (!array)
                    return true;
                out->reserve(array->size());
                for (const json& value : *array)
                {
                    if (!value.is_number())
                        return Fail(std::string("\"") + key + "\" holds a value that is not a number");
                    double number = value.get<double>();
                    // Values stay doubles here so that indices and counts can be tested for being
                    // whole, but they are held to the float range because many are narrowed to
                    // float later.
                    if (!isfinite(number) || fabs(number) > 3.0e38)
                        return Fail(std::string("\"") + key + "\" holds a number out of range");
                    out->push_back(number);
                }
                return true;
            }

            // Data transforms: positions scaled, skews in degrees.
            bool ReadTransform(const json& object, float scale, Transform* out)
            {
                *out = Transform();
                const json* transform = 0;
                if (!Object(object, "transform", &transform))
                    return false;
                // Without a "transform" object the result is the default Transform set above.
                if (!transform)
                    return true;
                float sk_x = 0.0f, sk_y = 0.0f;
                if (!Float(*transform, "x", 0.0f, &out->x) || !Float(*transform, "y", 0.0f, &out->y) ||
                    !Float(*transform, "skX", 0.0f, &sk_x) || !Float(*transform, "skY", 0.0f, &sk_y) ||
                    !Float(*transform, "scX", 1.0f, &out->scaleX) || !Float(*transform, "scY", 1.0f, &out->scaleY))
                    return false;
                out->x *= scale;
                out->y *= scale;
                // The rotation comes from skY and the skew is the difference of the two angles.
                // With skX 30 and skY 10, rotation is 10 degrees and skew 20 degrees, both stored
                // in radians; equal angles give no skew.
                out->rotation = sk_y * DEG_TO_RAD;
                out->skew = (sk_x - sk_y) * DEG_TO_RAD;
                return true;
            }
        };

        // What a mesh needs from the armature being read. The matrices are in the order of
        // sortedBones, so a bone's index finds its matrix.
        struct ArmatureContext
        {
            DragonBonesData*    m_Data;
            ArmatureData*       m_Armature;
            std::vector<Matrix> m_SetupGlobals;   // unscaled y-down global matrix of every bone
        };
    }

    // Appends one mesh to the shared tables, and its weights if it has any. It checks the geometry
    // before writing it, and the weights before writing those. A failure in the weights leaves the
    // geometry in the tables, which is harmless because the whole DragonBonesData is then
    // discarded.
    static bool ParseMesh(Reader& reader, const json& display, ArmatureContext& context, MeshDisplayData* mesh)
    {
        DragonBonesData* data = context.m_Data;
        std::vector<double> vertices, uvs, triangles, weights, bone_pose, slot_pose;
        if (!reader.Numbers(display, "vertices", &vertices) || !reader.Numbers(display, "uvs", &uvs) ||
            !reader.Numbers(display, "triangles", &triangles) || !reader.Numbers(display, "weights", &weights) ||
            !reader.Numbers(display, "bonePose", &bone_pose) || !reader.Numbers(display, "slotPose", &slot_pose))
            return false;
        if (vertices.size() % 2 != 0)
            return reader.Fail("mesh \"" + mesh->name + "\": odd number of vertex values");
        size_t n = vertices.size() / 2;
        if (n > (size_t)MAX_COUNT)
            return reader.Fail("mesh \"" + mesh->name + "\": too many vertices");
        // Longer "uvs" are accepted; the copy below takes just the first 2n values.
        if (uvs.size() < vertices.size())
            return reader.Fail("mesh \"" + mesh->name + "\": \"uvs\" is shorter than \"vertices\"");
        if (triangles.size() % 3 != 0 || triangles.size() / 3 > (size_t)MAX_COUNT)
            return reader.Fail("mesh \"" + mesh->name + "\": bad triangle count");
        // Indices below n also fit 16 bits, since n is at most 65535. A mesh without vertices can
        // have no triangles.
        for (double index : triangles)
            if (!(index >= 0.0 && index < (double)n) || index != floor(index))
                return reader.Fail("mesh \"" + mesh->name + "\": triangle index outside the vertices");

        size_t o = data->intArray.size();
        size_t f = data->floatArray.size();
        // Only the start of the mesh's floats has to fit 16 bits; the floats may run past that
        // point. A start of 70000 would be read back as 4464.
        if (f > MAX_TABLE_OFFSET)
            return reader.Fail("mesh \"" + mesh->name + "\": the data's float table is too large");
        mesh->data = data;
        mesh->offset = (unsigned)o;
        // Four header values, then the indices. A quad with 4 vertices and 2 triangles takes 4 + 6
        // = 10 integers here and 8 + 8 = 16 floats below.
        data->intArray.push_back((int16_t)(uint16_t)n);
        data->intArray.push_back((int16_t)(uint16_t)(triangles.size() / 3));
        data->intArray.push_back((int16_t)(uint16_t)f);
        data->intArray.push_back(0);
        for (double index : triangles)
            data->intArray.push_back((int16_t)(uint16_t)index);
        // Positions are stored as they stand in the data, without the armature's scale. The
        // weighted part below also works in unscaled units.
        for (size_t i = 0; i < 2 * n; ++i)
            data->floatArray.push_back((float)vertices[i]);
        for (size_t i = 0; i < 2 * n; ++i)
            data->floatArray.push_back((float)uvs[i]);

        if (weights.empty())
            return true;

        // Weighted: positions become bone-local through the bind poses.
        const std::vector<BoneData*>& armature_bones = context.m_Armature->sortedBones;
        // Starts with the setup pose of each bone, so a bone without a "bonePose" record is bound
        // where the setup pose puts it. Despite the name, these are still forward matrices until
        // the inversion further down.
        std::vector<Matrix> inverse_poses(context.m_SetupGlobals);
        if (bone_pose.size() % 7 != 0)
            return reader.Fail("mesh \"" + mesh->name + "\": \"bonePose\" is not a list of 7-value records");
        for (size_t i = 0; i < bone_pose.size(); i += 7)
        {
            // Each record is a bone index followed by a, b, c, d, tx and ty. The index refers to
            // the armature's bone list, not to the mesh's own.
            double bone = bone_pose[i];
            if (!(bone >= 0.0 && bone < (double)armature_bones.size()) || bone != floor(bone))
                return reader.Fail("mesh \"" + mesh->name + "\": \"bonePose\" names a bone the armature lacks");
            Matrix& pose = inverse_poses[(size_t)bone];
            pose.a = (float)bone_pose[i + 1];
            pose.b = (float)bone_pose[i + 2];
            pose.c = (float)bone_pose[i + 3];
            pose.d = (float)bone_pose[i + 4];
            pose.tx = (float)bone_pose[i + 5];
            pose.ty = (float)bone_pose[i + 6];
        }
        Matrix slot_matrix;
        if (!slot_pose.empty())
        {
            // The six values are one matrix that carries the mesh's vertices from slot space into
            // the space of the bind poses. An absent or empty "slotPose" leaves the matrix as it
            // was constructed.
            if (slot_pose.size() != 6)
                return reader.Fail("mesh \"" + mesh->name + "\": \"slotPose\" does not hold 6 values");
            slot_matrix.a = (float)slot_pose[0];
            slot_matrix.b = (float)slot_pose[1];
            slot_matrix.c = (float)slot_pose[2];
            slot_matrix.d = (float)slot_pose[3];
            slot_matrix.tx = (float)slot_pose[4];
            slot_matrix.ty = (float)slot_pose[5];
        }

        // First pass: check the records and gather the mesh's bone list.
        std::vector<int> list_index(armature_bones.size(), -1);
        std::vector<BoneData*> bones;
        size_t pairs = 0;
        size_t at = 0;
        // Each vertex has a count k, then k pairs of bone index and weight. For two vertices, 2,
        // 0, 0.7, 3, 0.3, 1, 3, 1.0 means that bones 0 and 3 move the first and bone 3 alone the
        // second. This gives the bone list {0, 3} and 3 pairs.
        for (size_t i = 0; i < n; ++i)
        {
            if (at >= weights.size())
                return reader.Fail("mesh \"" + mesh->name + "\": \"weights\" is shorter than the vertices");
            double k = weights[at++];
            // k is compared with the number of bones before it is cast, which keeps the sum small.
            // The last test makes sure that all k pairs are present before the loop reads them.
            if (!(k >= 0.0 && k <= (double)armature_bones.size()) || k != floor(k) || at + 2 * (size_t)k > weights.size())
                return reader.Fail("mesh \"" + mesh->name + "\": bad bone count in \"weights\"");
            for (size_t j = 0; j < (size_t)k; ++j, at += 2)
            {
                double bone = weights[at];
                if (!(bone >= 0.0 && bone < (double)armature_bones.size()) || bone != floor(bone))
                    return reader.Fail("mesh \"" + mesh->name + "\": \"weights\" names a bone the armature lacks");
                // A bone enters the mesh's list when it is first met, and list_index remembers its
                // place there; -1 means not met yet.
                if (list_index[(size_t)bone] < 0)
                {
                    list_index[(size_t)bone] = (int)bones.size();
                    bones.push_back(armature_bones[(size_t)bone]);
                }
                ++pairs;
            }
        }
        // Values left over mean that the counts and the vertices do not match, so they are
        // refused, not ignored.
        if (at != weights.size())
            return reader.Fail("mesh \"" + mesh->name + "\": \"weights\" is longer than the vertices");
        // Only bones that the mesh uses are inverted, so an unused bone with a flat pose does no
        // harm. The list holds no bone twice, which matters because the matrix is inverted in
        // place and a second inversion would undo the first.
        for (BoneData* bone : bones)
            if (!inverse_poses[bone->index].invert())
                return reader.Fail("mesh \"" + mesh->name + "\": the bind pose of bone \"" + bone->name + "\" has no inverse");

        // This is where the weight floats start, behind the mesh's own positions and texture
        // coordinates.
        size_t g = data->floatArray.size();
        if (g > MAX_TABLE_OFFSET || pairs > (size_t)MAX_COUNT || armature_bones.size() > (size_t)MAX_COUNT)
            return reader.Fail("mesh \"" + mesh->name + "\": the data's tables are too large");
        WeightData* weight = new (std::nothrow) WeightData();
        if (!weight)
            return reader.Fail("out of memory");
        // From here the mesh owns the record and deletes it when it is cleared.
        mesh->weight = weight;
        weight->count = (unsigned)pairs;
        // This offset is a full unsigned number kept outside the tables, so the integer table is
        // not bound by the 16-bit limit on float offsets.
        weight->offset = (unsigned)data->intArray.size();
        weight->bones = bones;
        data->intArray.push_back((int16_t)(uint16_t)pairs);
        data->intArray.push_back((int16_t)(uint16_t)g);
        // Written in list order, since the per-vertex entries that follow refer to positions in
        // this list and not to armature indices.
        for (BoneData* bone : bones)
            data->intArray.push_back((int16_t)(uint16_t)bone->index);
        // The second pass reads the same values again without checks, relying on the first pass
        // having accepted each of them. Both loops must step through the array in the same way.
        at = 0;
        for (size_t i = 0; i < n; ++i)
        {
            size_t k = (size_t)weights[at++];
            // For the example of the first pass, the integers from the weight offset are 3, g, 0,
            // 3, then 2, 0, 1 for the first vertex and 1, 1 for the second.
            data->intArray.push_back((int16_t)(uint16_t)k);
            float x = 0.0f, y = 0.0f;
            // The slot pose applies to the vertex as a whole, so it is done once, before the
            // vertex is carried into each bone's space.
            slot_matrix.transformPoint((float)vertices[2 * i], (float)vertices[2 * i + 1], &x, &y);
            for (size_t j = 0; j < k; ++j, at += 2)
            {
                size_t bone = (size_t)weights[at];
                data->intArray.push_back((int16_t)(uint16_t)list_index[bone]);
                float lx = 0.0f, ly = 0.0f;
                inverse_poses[bone].transformPoint(x, y, &lx, &ly);
                // Three floats for each pair, so the 3 pairs of the example add 9. The weights are
                // stored as given; their sum is not checked or adjusted.
                data->floatArray.push_back((float)weights[at + 1]);
                data->floatArray.push_back(lx);
                data->floatArray.push_back(ly);
            }
        }
        return true;
    }

    // A display, or null (with success) for the kinds the runtime does not read.
    static bool ParseDisplay(Reader& reader, const json& display, ArmatureContext& context, DisplayData** out)
    {
        *out = nullptr;
        if (!display.is_object())
            return reader.Fail("a display is not an object");
        std::string type, name, path;
        // `name` is read first because it is the fallback for "path": a display without a path
        // uses its own name as the region name.
        if (!reader.String(display, "type", "image", &type) || !reader.String(display, "name", "", &name) ||
            !reader.String(display, "path", name, &path))
            return false;
        DisplayData* result = nullptr;
        // The kind is chosen before anything is borrowed, so a kind that is not read costs no
        // record and leaves `out` null.
        if (type == "image")
            result = BaseObject::borrowObject<ImageDisplayData>();
        else if (type == "mesh")
            result = BaseObject::borrowObject<MeshDisplayData>();
        else
            return true;
        if (!result)
            return reader.Fail("out of memory");
        *out = result;   // owned by the skin from here on, even when the rest fails
        result->name = name;
        result->path = path;
        if (!reader.ReadTransform(display, context.m_Armature->scale, &result->transform))
            return false;
        // The type field was set by the MeshDisplayData itself, so it tells which class was
        // borrowed and makes the cast valid.
        if (result->type == DisplayType::Mesh)
            return ParseMesh(reader, display, context, static_cast<MeshDisplayData*>(result));
        return true;
    }

    // Longest animation, in frames: positions and their sums stay exact in floats.
    static const int64_t MAX_FRAMES = 0xFFFFFF;

    // A timeline's frames: each frame's "duration" (frames, not negative),
    // "tweenEasing" (absent or null: hold; a number: linear) and the values
    // `read` takes from it. Positions follow from the durations.
    template <typename ReadValues>
    static bool ParseFrames(Reader& reader, const json& owner, const char* key, const std::string& what,
                            std::vector<TimelineFrame>* out, ReadValues read)
    {
        // A missing array gives an empty timeline and counts as success. `read` must report its
        // own error when it returns false, and should give the same number of values for each
        // frame.
        const json* frames = 0;
        if (!reader.Array(owner, key, &frames))
            return false;
        // Where the next frame starts. Durations of 10, 5 and 0 put the frames at 0, 10 and 15 and
        // end the timeline at 15. Both the sum so far and each duration are at most MAX_FRAMES, so
        // the addition cannot overflow.
        int64_t position = 0;
        for (size_t i = 0; frames && i < frames->size(); ++i)
        {
            const json& entry = (*frames)[i];
            if (!entry.is_object())
                return reader.Fail(what + ": a frame is not an object");
            TimelineFrame frame;
            int64_t duration = 0;
            if (!reader.Integer(entry, "duration", 1, 0, MAX_FRAMES, &duration))
                return reader.Fail(what + ": bad frame duration");
            const json* easing = Reader::Find(entry, "tweenEasing");
            if (easing && !easing->is_null() && !easing->is_number())
                return reader.Fail(what + ": \"tweenEasing\" is neither null nor a number");
            // Only the presence of a number matters; its value is not kept, so 0 and 1 both give a
            // linear tween.
            frame.tween = easing && easing->is_number();
            frame.position = (unsigned)position;
            frame.duration = (unsigned)duration;
            position += duration;
            // Tested after the addition, so the end of the last frame is within the limit too, not
            // just its start.
            if (position > MAX_FRAMES)
                return reader.Fail(what + ": the timeline is too long");
            if (!read(entry, &frame.values))
                return false;
            out->push_back(std::move(frame));
        }
        return true;
    }

    // Reads the animation's own "frame" list. Positions add up as in ParseFrames, but frames
    // without events are left out of the result.
    static bool ParseEventFrames(Reader& reader, const json& animation_object, AnimationData* animation)
    {
        const json* frames = 0;
        if (!reader.Array(animation_object, "frame", &frames))
            return false;
        int64_t position = 0;
        for (size_t i = 0; frames && i < frames->size(); ++i)
        {
            const json& entry = (*frames)[i];
            if (!entry.is_object())
                return reader.Fail("animation \"" + animation->name + "\": an event frame is not an object");
            int64_t duration = 0;
            const json* events = 0;
            if (!reader.Integer(entry, "duration", 1, 0, MAX_FRAMES, &duration) || !reader.Array(entry, "events", &events))
                return reader.Fail("animation \"" + animation->name + "\": bad event frame");
            EventFrame frame;
            frame.position = (unsigned)position;
            // Advanced before the events are looked at, so an empty frame still moves later ones.
            // An empty frame of duration 10 followed by one with an event yields a single
            // EventFrame at position 10.
            position += duration;
            if (position > MAX_FRAMES)
                return reader.Fail("animation \"" + animation->name + "\": the event frames are too long");
            for (size_t j = 0; events && j < events->size(); ++j)
            {
                const json& event_object = (*events)[j];
                if (!event_object.is_object())
                    return reader.Fail("animation \"" + animation->name + "\": an event is not an object");
                EventData event;
                std::vector<double> ints, floats;
                const json* strings = 0;
                if (!reader.String(event_object, "name", "", &event.name) || !reader.Numbers(event_object, "ints", &ints) ||
                    !reader.Numbers(event_object, "floats", &floats) || !reader.Array(event_object, "strings", &strings))
                    return false;
                // Presence is what counts: an empty "ints" array still sets the flag.
                event.hasUserData = Reader::Find(event_object, "ints") || Reader::Find(event_object, "floats") || strings;
                for (double value : ints)
                {
                    // Checked while still a double, because a value outside the int range must not
                    // be cast. The bounds are those of a 32-bit int.
                    if (value != floor(value) || value < -2147483648.0 || value > 2147483647.0)
                        return reader.Fail("event \"" + event.name + "\": \"ints\" holds a value that is not an integer");
                    event.ints.push_back((int)value);
                }
                for (double value : floats)
                    event.floats.push_back((float)value);
                for (size_t k = 0; strings && k < strings->size(); ++k)
                {
                    if (!(*strings)[k].is_string())
                        return reader.Fail("event \"" + event.name + "\": \"strings\" holds a value that is not a string");
                    event.strings.push_back((*strings)[k].get<std::string>());
                }
                frame.events.push_back(std::move(event));
            }
            // `animation->events` thus holds no empty frames, and its positions never decrease.
            // Two frames can share a position when the earlier one has duration 0.
            if (!frame.events.empty())
                animation->events.push_back(std::move(frame));
        }
        return true;
    }

    // The number of deform values a mesh's frames carry: two per vertex, or
    // two per (vertex, bone) pair when bones weight it.
    static unsigned DeformCount(const MeshDisplayData* mesh)
    {
        // A mesh with 4 vertices gives 8, but 12 if it is weighted by 6 pairs. The count in the
        // table is widened through uint16_t, because 40000 vertices are stored as -25536 and would
        // otherwise come out negative.
        if (mesh->weight)
            return 2 * mesh->weight->count;
        const std::vector<int16_t>& I = mesh->data->intArray;
        return mesh->offset < I.size() ? 2u * (uint16_t)I[mesh->offset] : 0u;
    }

    // Needs the armature's bones, slots and skins to be complete, since timelines name them and
    // are stored with indices or pointers instead. A name that is not found fails the whole parse.
    static bool ParseAnimation(Reader& reader, const json& object, ArmatureData* armature, AnimationData* animation)
    {
        if (!object.is_object())
            return reader.Fail("an animation is not an object");
        int64_t duration = 0, play_times = 0;
        // A missing "duration" or "playTimes" counts as 1; a "playTimes" of 0 is accepted.
        if (!reader.String(object, "name", "", &animation->name) ||
            !reader.Integer(object, "duration", 1, 0, MAX_FRAMES, &duration) ||
            !reader.Integer(object, "playTimes", 1, 0, 0x7FFFFFFF, &play_times))
            return false;
        animation->duration = (unsigned)duration;
        animation->playTimes = (unsigned)play_times;
        if (!ParseEventFrames(reader, object, animation))
            return false;

        float scale = armature->scale;
        const json* bones = 0;
        if (!reader.Array(object, "bone", &bones))
            return false;
        for (size_t i = 0; bones && i < bones->size(); ++i)
        {
            const json& entry = (*bones)[i];
            std::string name;
            if (!entry.is_object() || !reader.String(entry, "name", "", &name))
                return reader.Fail("animation \"" + animation->name + "\": bad bone timeline");
            const BoneData* bone = armature->getBone(name);
            if (!bone)
                return reader.Fail("animation \"" + animation->name + "\" names an unknown bone \"" + name + "\"");
            BoneTimeline timeline;
            timeline.bone = bone->index;
            std::string what = "bone timeline \"" + name + "\"";
            // The three lists are independent and each may be missing. The chain stops at the
            // first that fails, and the lambdas turn the data's units into those of the records.
            bool ok = ParseFrames(reader, entry, "translateFrame", what, &timeline.translate,
                                  [&](const json& frame, std::vector<float>* values) {
                                      // Offsets to the setup position, so a missing value is 0.
                                      // They take the armature's scale like the bone positions
                                      // they are added to: x 40 at scale 0.5 becomes 20.
                                      float x = 0.0f, y = 0.0f;
                                      if (!reader.Float(frame, "x", 0.0f, &x) || !reader.Float(frame, "y", 0.0f, &y))
                                          return false;
                                      *values = {x * scale, y * scale};
                                      return true;
                                  }) &&
                      ParseFrames(reader, entry, "rotateFrame", what, &timeline.rotate,
                                  [&](const json& frame, std::vector<float>* values) {
                                      // One value in radians; 90 in the data becomes about 1.5708.
                                      float degrees = 0.0f;
                                      if (!reader.Float(frame, "rotate", 0.0f, &degrees))
                                          return false;
                                      *values = {degrees * DEG_TO_RAD};
                                      return true;
                                  }) &&
                      ParseFrames(reader, entry, "scaleFrame", what, &timeline.scale,
                                  [&](const json& frame, std::vector<float>* values) {
                                      // These are factors, so the neutral value is 1 and the
                                      // armature's scale does not apply.
                                      float x = 1.0f, y = 1.0f;
                                      if (!reader.Float(frame, "x", 1.0f, &x) || !reader.Float(frame, "y", 1.0f, &y))
                                          return false;
                                      *values = {x, y};
                                      return true;
                                  });
            if (!ok)
                return false;
            animation->bones.push_back(std::move(timeline));
        }

        const json* slots = 0;
        if (!reader.Array(object, "slot", &slots))
            return false;
        for (size_t i = 0; slots && i < slots->size(); ++i)
        {
            const json& entry = (*slots)[i];
            std::string name;
            if (!entry.is_object() || !reader.String(entry, "name", "", &name))
                return reader.Fail("animation \"" + animation->name + "\": bad slot timeline");
            const SlotData* slot = armature->getSlot(name);
            if (!slot)
                return reader.Fail("animation \"" + animation->name + "\" names an unknown slot \"" + name + "\"");
            SlotTimeline timeline;
            timeline.slot = slot->index;
            if (!ParseFrames(reader, entry, "displayFrame", "slot timeline \"" + name + "\"", &timeline.display,
                             [&](const json& frame, std::vector<float>* values) {
                                 // -1 is allowed and means no display. The upper limit keeps the
                                 // index exact when it is stored as a float among the frame's
                                 // values.
                                 int64_t value = 0;
                                 if (!reader.Integer(frame, "value", 0, -1, 0xFFFF, &value))
                                     return false;
                                 *values = {(float)value};
                                 return true;
                             }))
                return false;
            animation->slots.push_back(std::move(timeline));
        }

        const json* deforms = 0;
        if (!reader.Array(object, "ffd", &deforms))
            return false;
        for (size_t i = 0; deforms && i < deforms->size(); ++i)
        {
            const json& entry = (*deforms)[i];
            std::string slot_name, display_name, skin_name;
            if (!entry.is_object() || !reader.String(entry, "slot", "", &slot_name) || !reader.String(entry, "name", "", &display_name) ||
                !reader.String(entry, "skin", "", &skin_name))
                return reader.Fail("animation \"" + animation->name + "\": bad deform timeline");
            const SlotData* slot = armature->getSlot(slot_name);
            const SkinData* skin = armature->getSkin(skin_name);
            // An unknown slot or skin leaves this null, the loop then finds nothing, and the
            // missing mesh is reported below. An empty skin name selects the default skin.
            const std::vector<DisplayData*>* displays = skin && slot ? skin->getDisplays(slot_name) : nullptr;
            const MeshDisplayData* mesh = nullptr;
            // Takes the first mesh with the right name and steps over null entries and images, so
            // an image of the same name does not hide the mesh.
            for (size_t j = 0; displays && j < displays->size() && !mesh; ++j)
                if ((*displays)[j] && (*displays)[j]->type == DisplayType::Mesh && (*displays)[j]->name == display_name)
                    mesh = static_cast<const MeshDisplayData*>((*displays)[j]);
            if (!mesh)
                return reader.Fail("animation \"" + animation->name + "\": deform of an unknown mesh \"" + display_name + "\"");
            DeformTimeline timeline;
            timeline.slot = slot->index;
            // Borrowed from the skin, which owns the display. The skin and this animation belong
            // to the same armature and are cleared together.
            timeline.mesh = mesh;
            // Fixes the number of values in each frame, so it has to be set before the frames are
            // read; the lambda below uses it.
            timeline.count = DeformCount(mesh);
            std::string what = "deform timeline \"" + display_name + "\"";
            if (!ParseFrames(reader, entry, "frame", what, &timeline.frames,
                             [&](const json& frame, std::vector<float>* values) {
                                 int64_t offset = 0;
                                 std::vector<double> vertices;
                                 if (!reader.Integer(frame, "offset", 0, 0, 0x7FFFFFFF, &offset) ||
                                     !reader.Numbers(frame, "vertices", &vertices))
                                     return false;
                                 // The sum is taken in 64 bits, so a large "offset" cannot wrap
                                 // around and pass the test.
                                 if ((uint64_t)offset + vertices.size() > timeline.count)
                                     return reader.Fail(what + ": offsets past the mesh's vertices");
                                 // The data lists just the stretch that changes, and the record
                                 // holds a full set. With a count of 8, offset 2, vertices 5 and
                                 // -5 and scale 1, the frame becomes 0, 0, 5, -5, 0, 0, 0, 0.
                                 values->assign(timeline.count, 0.0f);
                                 for (size_t k = 0; k < vertices.size(); ++k)
                                     (*values)[(size_t)offset + k] = (float)vertices[k] * scale;
                                 return true;
                             }))
                return false;
            animation->deforms.push_back(std::move(timeline));
        }
        return true;
    }

    // Reads one armature and enters it in `data`. Once it is entered, errors simply return false,
    // and the caller frees everything by returning `data` to the pool.
    static bool ParseArmature(Reader& reader, const json& object, DragonBonesData* data, float scale)
    {
        if (!object.is_object())
            return reader.Fail("an armature is not an object");
        ArmatureData* armature = BaseObject::borrowObject<ArmatureData>();
        if (!armature)
            return reader.Fail("out of memory");
        std::string name;
        if (!reader.String(object, "name", "", &name) || data->armatures.count(name))
        {
            // The armature is not in the map yet, so nobody else would return it. Entering it
            // under a repeated name would overwrite the pointer to the first one.
            armature->returnToPool();
            return reader.Fail("armature \"" + name + "\": bad or repeated name");
        }
        data->armatures[name] = armature;   // owned by the data from here on
        data->armatureNames.push_back(name);
        armature->name = name;
        armature->parent = data;
        armature->scale = scale;

        int64_t frame_rate = 0;
        // Falls back to the rate of the data. A rate of 0 is accepted here, and getFrameRate
        // replaces it when asked.
        if (!reader.Integer(object, "frameRate", data->frameRate, 0, 0x7FFFFFFF, &frame_rate))
            return false;
        armature->frameRate = (unsigned)frame_rate;
        const json* aabb = 0;
        if (!reader.Object(object, "aabb", &aabb))
            return false;
        if (aabb && (!reader.Float(*aabb, "x", 0.0f, &armature->aabb.x) || !reader.Float(*aabb, "y", 0.0f, &armature->aabb.y) ||
                     !reader.Float(*aabb, "width", 0.0f, &armature->aabb.width) ||
                     !reader.Float(*aabb, "height", 0.0f, &armature->aabb.height)))
            return false;
        // Without an "aabb" these are still the values of a cleared record.
        armature->aabb.x *= scale;
        armature->aabb.y *= scale;
        armature->aabb.width *= scale;
        armature->aabb.height *= scale;

        ArmatureContext context = {data, armature, {}};
        const json* bones = 0;
        if (!reader.Array(object, "bone", &bones))
            return false;
        for (size_t i = 0; bones && i < bones->size(); ++i)
        {
            const json& entry = (*bones)[i];
            if (!entry.is_object())
                return reader.Fail("a bone is not an object");
            BoneData* bone = BaseObject::borrowObject<BoneData>();
            if (!bone)
                return reader.Fail("out of memory");
            // Added before its fields are read, so the armature returns it if one of them is bad.
            // The index equals its position in the list, which the matrices and the mesh data rely
            // on.
            armature->sortedBones.push_back(bone);
            bone->index = (unsigned)i;
            std::string parent;
            if (!reader.String(entry, "name", "", &bone->name) || !reader.String(entry, "parent", "", &parent) ||
                !reader.Float(entry, "length", 0.0f, &bone->length))
                return false;
            bone->length *= scale;
            // Compares with earlier bones only, since the bone itself is already in the list at
            // position i.
            for (size_t j = 0; j < i; ++j)
                if (armature->sortedBones[j]->name == bone->name)
                    return reader.Fail("bone \"" + bone->name + "\" is repeated");
            // Parents come first in the data, so a bone's parent is already known.
            if (!parent.empty())
            {
                // A parent listed after its child is not found and fails the parse. This is what
                // guarantees that sortedBones has parents before children and that no bone is its
                // own ancestor.
                for (size_t j = 0; j < i && !bone->parent; ++j)
                    if (armature->sortedBones[j]->name == parent)
                        bone->parent = armature->sortedBones[j];
                if (!bone->parent)
                    return reader.Fail("bone \"" + bone->name + "\" names an unknown parent \"" + parent + "\"");
            }
            // Read without scale because two versions are needed: the bone's record gets scaled
            // positions, while the global matrix stays in the units of the mesh vertices and bind
            // poses.
            Transform unscaled;
            if (!reader.ReadTransform(entry, 1.0f, &unscaled))
                return false;
            bone->transform = unscaled;
            bone->transform.x *= scale;
            bone->transform.y *= scale;
            Matrix global;
            unscaled.toMatrix(&global);
            // The parent's global matrix is already in the list, as its index is lower than i. A
            // bone without a parent keeps its local matrix as the global one.
            if (bone->parent)
                global.concat(context.m_SetupGlobals[bone->parent->index]);
            context.m_SetupGlobals.push_back(global);
        }

        const json* slots = 0;
        if (!reader.Array(object, "slot", &slots))
            return false;
        for (size_t i = 0; slots && i < slots->size(); ++i)
        {
            const json& entry = (*slots)[i];
            if (!entry.is_object())
                return reader.Fail("a slot is not an object");
            SlotData* slot = BaseObject::borrowObject<SlotData>();
            if (!slot)
                return reader.Fail("out of memory");
            armature->sortedSlots.push_back(slot);
            slot->index = (unsigned)i;
            std::string parent;
            int64_t display_index = 0;
            // A missing "displayIndex" selects display 0. It is not compared with the number of
            // displays, which is not known until the skins are read.
            if (!reader.String(entry, "name", "", &slot->name) || !reader.String(entry, "parent", "", &parent) ||
                !reader.Integer(entry, "displayIndex", 0, -1, 0x7FFFFFFF, &display_index))
                return false;
            slot->displayIndex = (int)display_index;
            for (size_t j = 0; j < i; ++j)
                if (armature->sortedSlots[j]->name == slot->name)
                    return reader.Fail("slot \"" + slot->name + "\" is repeated");
            // A slot cannot go without a bone, unlike a bone, which may have no parent.
            slot->parent = armature->getBone(parent);
            if (!slot->parent)
                return reader.Fail("slot \"" + slot->name + "\" names an unknown bone \"" + parent + "\"");
        }

        const json* skins = 0;
        if (!reader.Array(object, "skin", &skins))
            return false;
        for (size_t i = 0; skins && i < skins->size(); ++i)
        {
            const json& entry = (*skins)[i];
            if (!entry.is_object())
                return reader.Fail("a skin is not an object");
            std::string skin_name;
            if (!reader.String(entry, "name", "", &skin_name))
                return false;
            // An unnamed skin is filed as "default", so it also collides with a skin that carries
            // that name outright.
            if (skin_name.empty())
                skin_name = "default";
            if (armature->skins.count(skin_name))
                return reader.Fail("skin \"" + skin_name + "\" is repeated");
            SkinData* skin = BaseObject::borrowObject<SkinData>();
            if (!skin)
                return reader.Fail("out of memory");
            armature->skins[skin_name] = skin;
            skin->name = skin_name;
            // The first skin serves until one named "default" comes along. For "red", "default",
            // "blue" this picks "red", then "default", and "blue" changes nothing.
            if (!armature->defaultSkin || skin_name == "default")
                armature->defaultSkin = skin;
            const json* skin_slots = 0;
            if (!reader.Array(entry, "slot", &skin_slots))
                return false;
            for (size_t j = 0; skin_slots && j < skin_slots->size(); ++j)
            {
                const json& skin_slot = (*skin_slots)[j];
                std::string slot_name;
                const json* displays = 0;
                if (!skin_slot.is_object())
                    return reader.Fail("a skin slot is not an object");
                if (!reader.String(skin_slot, "name", "", &slot_name) || !reader.Array(skin_slot, "display", &displays))
                    return false;
                // The slot name is checked for repeats within the skin but not against the
                // armature's slots.
                if (skin->displays.count(slot_name))
                    return reader.Fail("skin \"" + skin_name + "\" lists slot \"" + slot_name + "\" twice");
                std::vector<DisplayData*>& list = skin->displays[slot_name];
                for (size_t k = 0; displays && k < displays->size(); ++k)
                {
                    DisplayData* display = nullptr;
                    bool ok = ParseDisplay(reader, (*displays)[k], context, &display);
                    // Added before `ok` is tested, so the skin owns a display that was read only
                    // in part. Null is added as well, because display indices count positions in
                    // this list and leaving out a kind would shift those after it.
                    list.push_back(display);
                    if (!ok)
                        return false;
                }
            }
        }

        const json* animations = 0;
        if (!reader.Array(object, "animation", &animations))
            return false;
        // Sized once in advance, so the address of each element stays the same while
        // ParseAnimation fills it.
        if (animations)
            armature->animations.resize(animations->size());
        for (size_t i = 0; animations && i < animations->size(); ++i)
        {
            if (!ParseAnimation(reader, (*animations)[i], armature, &armature->animations[i]))
                return false;
            armature->animationNames.push_back(armature->animations[i].name);
        }
        return true;
    }

    bool isBinaryData(const char* raw, size_t size)
    {
        // The size is tested first, so a buffer shorter than the four-byte mark is never compared
        // and counts as not binary.
        return raw && size >= 4 && memcmp(raw, "DBDT", 4) == 0;
    }

    DragonBonesData* parseBinaryDragonBonesData(const char*, size_t, float, std::string* error)
    {
        // Writes over a message already in `error`, unlike Reader::Fail, which keeps it. The
        // result is null whatever the input is.
        if (error)
            *error = "the binary form of DragonBones data is not read";
        return nullptr;
    }

    DragonBonesData* parseJSONDragonBonesData(const char* raw, size_t size, float scale, std::string* error)
    {
        Reader reader = {error};
        // With exceptions switched off, malformed text yields a discarded value, which the next
        // line tests for. `root` must outlive the reading below, as the pointers from Find refer
        // into it.
        json root = json::parse(raw, raw + size, nullptr, false);
        if (root.is_discarded() || !root.is_object())
        {
            reader.Fail("not a JSON object");
            return nullptr;
        }
        DragonBonesData* data = BaseObject::borrowObject<DragonBonesData>();
        if (!data)
        {
            reader.Fail("out of memory");
            return nullptr;
        }
        int64_t frame_rate = 0;
        const json* armatures = 0;
        // The data's frame rate has to be known before the armatures are read, because it is their
        // fallback. An absent "armature" array gives data without armatures, and this is not an
        // error.
        bool ok = reader.String(root, "name", "", &data->name) &&
                  reader.Integer(root, "frameRate", 24, 0, 0x7FFFFFFF, &frame_rate) &&
                  reader.Array(root, "armature", &armatures);
        data->frameRate = (unsigned)frame_rate;
        for (size_t i = 0; ok && armatures && i < armatures->size(); ++i)
            ok = ParseArmature(reader, (*armatures)[i], data, scale);
        if (!ok)
        {
            // Clears the data and with it each armature read so far, including the one that
            // failed, and empties both tables.
            data->returnToPool();
            return nullptr;
        }
        return data;
    }

    // Fills the caller's atlas and never frees it. On failure the atlas may hold some of its
    // fields and textures, and returning it to the pool clears them.
    bool parseJSONTextureAtlasData(const char* raw, size_t size, TextureAtlasData* atlas, float scale, std::string* error)
    {
        Reader reader = {error};
        json root = json::parse(raw, raw + size, nullptr, false);
        if (root.is_discarded() || !root.is_object())
            return reader.Fail("not a JSON object");
        int64_t width = 0, height = 0;
        const json* regions = 0;
        if (!reader.String(root, "name", "", &atlas->name) || !reader.String(root, "imagePath", "", &atlas->imagePath) ||
            !reader.Integer(root, "width", 0, 0, 0xFFFFFFFF, &width) || !reader.Integer(root, "height", 0, 0, 0xFFFFFFFF, &height) ||
            !reader.Array(root, "SubTexture", &regions))
            return false;
        // Texture coordinates divide by the atlas size.
        if (width == 0 || height == 0)
            return reader.Fail("the atlas has no \"width\" and \"height\"");
        // The limit of 0xFFFFFFFF in the checks above makes both values fit a 32-bit unsigned.
        atlas->width = (unsigned)width;
        atlas->height = (unsigned)height;
        // The scale is just recorded; the regions below stay in atlas pixels.
        atlas->scale = scale;
        for (size_t i = 0; regions && i < regions->size(); ++i)
        {
            const json& entry = (*regions)[i];
            if (!entry.is_object())
                return reader.Fail("a region is not an object");
            // The adapter's atlas class chooses the texture class, so this parser needs no
            // knowledge of it.
            TextureData* texture = atlas->createTexture();
            if (!texture)
                return reader.Fail("out of memory");
            bool ok = reader.String(entry, "name", "", &texture->name) && reader.Float(entry, "x", 0.0f, &texture->region.x) &&
                      reader.Float(entry, "y", 0.0f, &texture->region.y) &&
                      reader.Float(entry, "width", 0.0f, &texture->region.width) &&
                      reader.Float(entry, "height", 0.0f, &texture->region.height) &&
                      reader.Bool(entry, "rotated", false, &texture->rotated);
            // Added even when a field was bad, so that the atlas owns the record and it is not
            // lost. The name must be read by then, because addTexture files the record under it; a
            // later region replaces an earlier one of the same name.
            atlas->addTexture(texture);
            if (!ok)
                return false;
            // A size of 0 is accepted, and the region is not compared with the atlas size.
            if (texture->region.width < 0.0f || texture->region.height < 0.0f)
                return reader.Fail("region \"" + texture->name + "\" has a negative size");
        }
        return true;
    }
}
