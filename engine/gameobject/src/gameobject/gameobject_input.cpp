// Input focus: the collection's stack of instance handles (the last entry is
// the top) and the dispatch of input actions down that stack.
//
// The stack holds handles, not records: an entry whose instance is gone is
// skipped, and deleting an instance removes its handle (DoDeleteInstance).
// The stack keeps the capacity it got at collection creation and never
// grows.
#include "gameobject/gameobject_private.h"

#include <string.h>

#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"

namespace qeGameObject
{
    static void RemoveFocusEntry(qeArray<HInstance>& stack, uint32_t position)
    {
        stack.Erase(position);
    }

    // Removes every entry of `handle`; true when there was one.
    static bool RemoveFocus(qeArray<HInstance>& stack, HInstance handle)
    {
        bool removed = false;
        for (uint32_t i = 0; i < stack.Size();)
        {
            if (stack[i] == handle)
            {
                RemoveFocusEntry(stack, i);
                removed = true;
            }
            else
            {
                ++i;
            }
        }
        return removed;
    }

    void AcquireInputFocus(Collection* collection, Instance* instance)
    {
        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        qeArray<HInstance>& stack = collection->m_InputFocusStack;
        // Acquiring again moves the instance to the top.
        RemoveFocus(stack, handle);
        if (stack.Full())
        {
            qeLogWarning("Input focus could not be acquired since the buffer is full (%d).", (int)stack.Size());
            return;
        }
        stack.Push(handle);
    }

    void ReleaseInputFocus(Collection* collection, Instance* instance)
    {
        RemoveFocus(collection->m_InputFocusStack, MakeCheckedInstanceHandle(collection, instance));
    }

    void AcquireInputFocus(HCollection collection_handle, HInstance instance_handle)
    {
        Collection* collection = GetCollectionByHandle(collection_handle);
        Instance* instance = collection ? GetInstanceInCollection(collection, instance_handle) : 0;
        if (instance)
            AcquireInputFocus(collection, instance);
    }

    void ReleaseInputFocus(HCollection collection_handle, HInstance instance_handle)
    {
        Collection* collection = GetCollectionByHandle(collection_handle);
        Instance* instance = collection ? GetInstanceInCollection(collection, instance_handle) : 0;
        if (instance)
            ReleaseInputFocus(collection, instance);
    }

    uint32_t GetInputFocusCount(HCollection collection_handle)
    {
        Collection* collection = GetCollectionByHandle(collection_handle);
        return collection ? collection->m_InputFocusStack.Size() : 0;
    }

    void ClearScriptInputAction(ScriptInputAction* action)
    {
        memset((void*)action, 0, sizeof(*action));
    }

    // Offers `action` to every component of `instance` that takes input.
    // Returns INPUT_RESULT_UNKNOWN_ERROR when one asked to abort (the rest
    // are then skipped), INPUT_RESULT_CONSUMED when one consumed it.
    // The components are those of the record the offer starts with, also
    // when a script rebuilds the instance meanwhile (see ComponentWalk).
    static InputResult OfferToInstance(Collection* collection, Instance* instance, HInstance handle, ScriptInputAction* action)
    {
        ComponentWalk walk(collection, instance);
        uintptr_t* words = GetUserData(instance);
        uint32_t next_word = 0;
        InputResult answer = INPUT_RESULT_IGNORED;
        for (uint32_t i = 0; i < walk.m_Count; ++i)
        {
            const ComponentType* type = walk.m_Components[i].m_Type;
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (!type->m_OnInputFunction)
                continue;
            ComponentInputParams params;
            params.m_Instance = handle;
            params.m_InputAction = action;
            params.m_Context = type->m_Context;
            params.m_UserData = user_data;
            InputResult result = type->m_OnInputFunction(&params);
            if (result == INPUT_RESULT_UNKNOWN_ERROR)
                return INPUT_RESULT_UNKNOWN_ERROR;
            // The other components of the instance still get the action.
            if (result == INPUT_RESULT_CONSUMED)
                answer = INPUT_RESULT_CONSUMED;
        }
        return answer;
    }

    Result DispatchInput(HCollection collection_handle, ScriptInputAction* actions, uint32_t count)
    {
        QE_PROFILE_SCOPE("DispatchInput");
        Collection* collection = GetCollectionByHandle(collection_handle);
        if (!collection)
            return RESULT_UNKNOWN_ERROR;
        // Objects take input from their init on: none of a collection that
        // owes its init (or that a replacement took down).
        if (!MayCallObjects(collection))
            return RESULT_OK;
        CollectionWalk walk(collection);
        if (!actions)
            count = 0;
        qeArray<HInstance>& stack = collection->m_InputFocusStack;
        for (uint32_t a = 0; a < count; ++a)
        {
            ScriptInputAction* action = &actions[a];
            if (action->m_ActionId == 0 && (action->m_Flags & (INPUT_ACTION_POINTER | INPUT_ACTION_ACCELERATION)) == 0)
                continue;
            // Callbacks may acquire or release focus and so change the stack
            // under the walk: the position is re-checked against its size at
            // every step.
            for (uint32_t position = stack.Size(); position > 0; --position)
            {
                if (position > stack.Size())
                    position = stack.Size();
                if (position == 0)
                    break;
                HInstance handle = stack[position - 1];
                // Nor an object that has not run its init (a rebuilt record
                // whose init waits for its old script's final).
                Instance* instance = GetInstanceInCollection(collection, handle);
                if (!instance || instance->m_Prototype->m_ComponentCount == 0 || !ObjectRanInit(instance))
                    continue;
                InputResult result = OfferToInstance(collection, instance, handle, action);
                if (result == INPUT_RESULT_UNKNOWN_ERROR)
                    return RESULT_UNKNOWN_ERROR;
                if (result == INPUT_RESULT_CONSUMED)
                {
                    ClearScriptInputAction(action);
                    action->m_Flags = INPUT_ACTION_CONSUMED;
                    break;
                }
            }
        }
        return RESULT_OK;
    }
}
