// The update passes of a collection: the instances waiting to join the
// update, the fixed-step passes, the update and late-update passes, rendering
// and the post-update.
//
// Each pass visits the component types in update order; after every type the
// component socket is dispatched, so a type sees the messages that the types
// before it sent in the same pass. The frame socket is left for the
// post-update.
//
// Fixed steps: the collection carries the fixed-step time not yet consumed
// (m_FixedAccumTime, in scaled seconds). Each update adds its time step and
// runs as many whole fixed steps as fit; the rest carries over.
#include "gameobject/gameobject_private.h"

#include <math.h>

#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

namespace qeGameObject
{
    static const float MIN_FIXED_TIME_SCALE = 0.001f;

    enum UpdatePass
    {
        UPDATE_PASS_FIXED = 0,
        UPDATE_PASS_UPDATE = 1,
        UPDATE_PASS_LATE = 2,
    };

    // ------------------------------------------------------------------ add-to-update list

    void AddToUpdate(Collection* collection, Instance* instance)
    {
        if (instance->m_ToBeAdded)
        {
            // Appending it twice would make the list a loop.
            qeLogError("Internal error: the instance is already waiting to be added to the update.");
            return;
        }
        if (instance->m_ToBeDeleted)
            return;
        instance->m_ToBeAdded = 1;
        instance->m_NextToAdd = INVALID_INSTANCE_INDEX;
        if (collection->m_InstancesToAddTail == INVALID_INSTANCE_INDEX)
            collection->m_InstancesToAddHead = instance->m_Index;
        else
            collection->m_Instances[collection->m_InstancesToAddTail]->m_NextToAdd = instance->m_Index;
        collection->m_InstancesToAddTail = instance->m_Index;
    }

    bool ProcessInstancesToAdd(Collection* collection)
    {
        if (collection->m_InUpdate)
        {
            qeLogError("Instances can not be added to update during the update.");
            return false;
        }
        // The list is taken whole first: add-to-update callbacks that spawn
        // append to a fresh list, processed by the next call.
        uint32_t index = collection->m_InstancesToAddHead;
        collection->m_InstancesToAddHead = INVALID_INSTANCE_INDEX;
        collection->m_InstancesToAddTail = INVALID_INSTANCE_INDEX;
        bool result = true;
        while (index != INVALID_INSTANCE_INDEX)
        {
            Instance* instance = collection->m_Instances[index];
            index = instance->m_NextToAdd;
            instance->m_NextToAdd = INVALID_INSTANCE_INDEX;
            if (!AddComponentsToUpdate(collection, instance))
                result = false;
        }
        return result;
    }

    uint32_t GetInstancesToAddCount(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return 0;
        uint32_t count = 0;
        for (uint32_t i = collection->m_InstancesToAddHead; i != INVALID_INSTANCE_INDEX; i = collection->m_Instances[i]->m_NextToAdd)
            ++count;
        return count;
    }

    // ------------------------------------------------------------------ passes

    static ComponentsUpdate PassFunction(const ComponentType* type, UpdatePass pass)
    {
        switch (pass)
        {
            case UPDATE_PASS_FIXED:  return type->m_FixedUpdateFunction;
            case UPDATE_PASS_UPDATE: return type->m_UpdateFunction;
            case UPDATE_PASS_LATE:   return type->m_LateUpdateFunction;
        }
        return 0;
    }

    static bool UpdateComponents(Collection* collection, UpdatePass pass, UpdateContext* context)
    {
        Register* regist = collection->m_Register;
        bool result = true;
        for (uint32_t position = 0; position < regist->m_ComponentTypeCount; ++position)
        {
            uint32_t index = regist->m_ComponentTypesOrder[position];
            const ComponentType* type = &regist->m_ComponentTypes[index];
            if (type->RequiresWorldTransforms() && collection->m_DirtyTransforms)
                UpdateTransforms(collection);

            ComponentsUpdate function = PassFunction(type, pass);
            if (function)
            {
                uint32_t scope_hash = 0;
                qeProfile::ScopedScope scope(type->m_Name, &scope_hash);
                UpdateComponentsParams params;
                params.m_Collection = collection->m_HCollection;
                params.m_UpdateContext = context;
                params.m_World = collection->m_ComponentWorlds[index];
                params.m_Context = type->m_Context;
                UpdateComponentsResult update_result;
                update_result.m_TransformsUpdated = false;
                if (function(&params, &update_result) != RESULT_OK)
                    result = false;
                if (update_result.m_TransformsUpdated)
                    collection->m_DirtyTransforms = 1;
            }

            // Only the component socket: the frame socket waits for the
            // post-update.
            if (!DispatchSocketMessages(collection, &collection->m_ComponentSocket, 1))
                result = false;
        }
        return result;
    }

    // Whole fixed steps in `total` seconds of scaled time. Time that is not a
    // number or negative runs no step (a cast of such a quotient would be
    // undefined).
    static uint32_t CountFixedSteps(float total, float step)
    {
        double steps = (double)total / (double)step;
        if (!(steps >= 0.0) || !isfinite(steps))
            return 0;
        return steps >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)steps;
    }

    bool Update(HCollection handle, const UpdateContext* caller_context)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection || !caller_context)
            return false;
        // Nothing of a collection that owes its init runs before it, nor of
        // one a replacement took down.
        if (!MayCallObjects(collection))
            return true;
        QE_PROFILE_SCOPE("Update");
        CollectionWalk walk(collection);

        if (collection->m_InUpdate)
            qeLogError("Instances can not be added to update during the update.");
        else
            ProcessInstancesToAdd(collection);

        float accum = collection->m_FixedAccumTime;
        collection->m_InUpdate = 1;

        const float time_scale = caller_context->m_TimeScale;
        UpdateContext variable_context = *caller_context;
        variable_context.m_AccumFrameTime = time_scale > MIN_FIXED_TIME_SCALE ? accum / time_scale : accum;

        uint32_t fixed_steps = 0;
        float step = 0.0f;
        if (caller_context->m_FixedUpdateFrequency != 0 && time_scale > MIN_FIXED_TIME_SCALE)
        {
            if (collection->m_FirstUpdate)
            {
                collection->m_FirstUpdate = 0;
                accum = caller_context->m_AccumFrameTime * time_scale;
            }
            step = (1.0f / (float)caller_context->m_FixedUpdateFrequency) * time_scale;
            float total = accum + caller_context->m_DT;
            fixed_steps = CountFixedSteps(total, step);
            float carried = total - (float)fixed_steps * step;
            collection->m_FixedAccumTime = isfinite(carried) ? carried : 0.0f;
        }

        UpdateContext fixed_context;
        if (fixed_steps > 0)
        {
            fixed_context.m_TimeScale = time_scale;
            fixed_context.m_DT = step;
            fixed_context.m_AccumFrameTime = variable_context.m_AccumFrameTime;
            fixed_context.m_FixedUpdateFrequency = caller_context->m_FixedUpdateFrequency;
        }

        bool result = true;
        for (uint32_t i = 0; i < fixed_steps; ++i)
        {
            if (!UpdateComponents(collection, UPDATE_PASS_FIXED, &fixed_context))
                result = false;
        }
        if (!UpdateComponents(collection, UPDATE_PASS_UPDATE, &variable_context))
            result = false;
        if (!UpdateComponents(collection, UPDATE_PASS_LATE, &variable_context))
            result = false;

        collection->m_InUpdate = 0;
        if (collection->m_DirtyTransforms)
            UpdateTransforms(collection);
        return result;
    }

    bool Render(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return false;
        QE_PROFILE_SCOPE("Render");
        collection->m_Drawn = 1;
        Register* regist = collection->m_Register;
        bool result = true;
        for (uint32_t position = 0; position < regist->m_ComponentTypeCount; ++position)
        {
            uint32_t index = regist->m_ComponentTypesOrder[position];
            const ComponentType* type = &regist->m_ComponentTypes[index];
            if (!type->m_RenderFunction)
                continue;
            uint32_t scope_hash = 0;
            qeProfile::ScopedScope scope(type->m_Name, &scope_hash);
            RenderComponentsParams params;
            params.m_Collection = collection->m_HCollection;
            params.m_World = collection->m_ComponentWorlds[index];
            params.m_Context = type->m_Context;
            if (type->m_RenderFunction(&params) != RESULT_OK)
                result = false;
        }
        return result;
    }

    bool PostUpdate(Collection* collection)
    {
        if (!MayCallObjects(collection))
            return true;
        QE_PROFILE_SCOPE("PostUpdate");
        CollectionWalk walk(collection);
        DestroyRetiredInstances(collection, false);
        Register* regist = collection->m_Register;
        bool result = true;
        for (uint32_t position = 0; position < regist->m_ComponentTypeCount; ++position)
        {
            uint32_t index = regist->m_ComponentTypesOrder[position];
            const ComponentType* type = &regist->m_ComponentTypes[index];
            if (!type->m_PostUpdateFunction)
                continue;
            uint32_t scope_hash = 0;
            qeProfile::ScopedScope scope(type->m_Name, &scope_hash);
            PostUpdateComponentsParams params;
            params.m_Collection = collection->m_HCollection;
            params.m_World = collection->m_ComponentWorlds[index];
            params.m_Context = type->m_Context;
            if (type->m_PostUpdateFunction(&params) != RESULT_OK)
                result = false;
        }
        if (!DeleteMarkedInstances(collection))
            result = false;
        return result;
    }

    bool PostUpdate(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        return collection ? PostUpdate(collection) : false;
    }
}
