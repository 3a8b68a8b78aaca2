#pragma once
// Properties of game-object instances and their components, addressed by the
// 64-bit hash of the property name and read or written as tagged variants.
//
// Without a component id (0) the operations reach the instance's own
// transform properties: "position", "rotation", "euler", "scale", "scale.xy"
// and their elements ("position.x", ...). With a component id they go to the
// component's type through its get-property and set-property callbacks.
// Options select an element inside an array or map property; the instance's
// own properties ignore them.
//
// Euler angles (degrees) are kept beside the rotation and made to agree
// lazily: reading "rotation" first applies Euler angles changed since they
// last agreed; reading "euler" first recomputes the angles from the rotation
// unless they were changed. Writing "euler" recomputes the rotation at once.
//
// Main thread only.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>

namespace qeGameObject
{
    // Options
    void           InitPropertyOptions(PropertyOptions* options);                                  // no options
    bool           AddPropertyOptionsKey(PropertyOptions* options, uint64_t key);                  // false when four are present
    bool           AddPropertyOptionsIndex(PropertyOptions* options, int32_t index);               // false when four are present
    bool           AddPropertyOption(PropertyOptions* options, const PropertyOption& option);      // a ready-made slot; false when full
    bool           SetPropertyOptionsIndex(PropertyOptions* options, uint32_t i, int32_t index);   // option i becomes an index; false past the count
    PropertyResult GetPropertyOptionsIndex(const PropertyOptions* options, uint32_t i, int32_t* out_index); // INVALID_INDEX, TYPE_MISMATCH for a key
    PropertyResult GetPropertyOptionsKey(const PropertyOptions* options, uint32_t i, uint64_t* out_key);    // INVALID_INDEX, TYPE_MISMATCH for an index
    uint32_t       GetPropertyOptionsCount(const PropertyOptions* options);                        // 0 for null

    // Reading and writing (PROPERTY_RESULT_INVALID_INSTANCE for a stale handle)
    PropertyResult GetProperty(HInstance instance, uint64_t component_id, uint64_t property_id, PropertyOptions options,
                               PropertyValue& out_value);
    PropertyResult SetProperty(HInstance instance, uint64_t component_id, uint64_t property_id, PropertyOptions options,
                               const PropertyVariant& value);
    bool           IsTransformProperty(uint64_t property_id);   // one of the instance's own transform properties

    // Typed forms without options; a get of a value of another type answers
    // PROPERTY_RESULT_TYPE_MISMATCH and leaves the out value alone.
    PropertyResult GetPropertyNumber(HInstance instance, uint64_t component_id, uint64_t property_id, float* out);
    PropertyResult GetPropertyHash(HInstance instance, uint64_t component_id, uint64_t property_id, uint64_t* out);
    PropertyResult GetPropertyURL(HInstance instance, uint64_t component_id, uint64_t property_id, qeMessage::URL* out);
    PropertyResult GetPropertyVector3(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Vector3* out);
    PropertyResult GetPropertyVector4(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Vector4* out);
    PropertyResult GetPropertyQuat(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Quat* out);
    PropertyResult GetPropertyBool(HInstance instance, uint64_t component_id, uint64_t property_id, bool* out);
    PropertyResult GetPropertyMatrix4(HInstance instance, uint64_t component_id, uint64_t property_id, qeVMath::Matrix4* out);
    PropertyResult GetPropertyText(HInstance instance, uint64_t component_id, uint64_t property_id, const char** out);

    PropertyResult SetPropertyNumber(HInstance instance, uint64_t component_id, uint64_t property_id, float value);
    PropertyResult SetPropertyHash(HInstance instance, uint64_t component_id, uint64_t property_id, uint64_t value);
    PropertyResult SetPropertyURL(HInstance instance, uint64_t component_id, uint64_t property_id, const qeMessage::URL& value);
    PropertyResult SetPropertyVector3(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Vector3& value);
    PropertyResult SetPropertyVector4(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Vector4& value);
    PropertyResult SetPropertyQuat(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Quat& value);
    PropertyResult SetPropertyBool(HInstance instance, uint64_t component_id, uint64_t property_id, bool value);
    PropertyResult SetPropertyMatrix4(HInstance instance, uint64_t component_id, uint64_t property_id, const qeVMath::Matrix4& value);
    PropertyResult SetPropertyText(HInstance instance, uint64_t component_id, uint64_t property_id, const char* value); // not copied
}
