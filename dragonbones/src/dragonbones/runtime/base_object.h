#pragma once
// Every object of the runtime (data records, armatures, bones, slots, event
// objects, atlases) comes from one process-wide pool per class and goes back
// to it instead of being deleted: armatures are built and thrown away often,
// and reusing their parts keeps loading cheap. A class files itself under its
// type-information hash; `_onClear` resets an object to its state after
// construction. Main thread only; nothing is locked.
#include <stddef.h>

#include <new>
#include <typeinfo>

namespace dragonBones
{
    class BaseObject
    {
    public:
        virtual ~BaseObject() {}

        // An object of class T from its free list, or a new one with the next serial number.
        template <class T>
        static T* borrowObject()
        {
            BaseObject* object = _takeFromPool(typeid(T).hash_code());
            if (object)
                return static_cast<T*>(object);
            return new (std::nothrow) T();
        }

        void           returnToPool();                  // clears the object and files it under its class
        static void    clearPool();                     // deletes every pooled object (tests, shutdown)
        static size_t  getPoolSize(size_t class_hash);  // objects waiting in one class's list

        virtual size_t getClassTypeIndex() const = 0;   // typeid(class).hash_code()

        const unsigned hashCode;                        // serial number, unique in the process

    protected:
        BaseObject();
        virtual void _onClear() = 0;

    private:
        static BaseObject* _takeFromPool(size_t class_hash);
        BaseObject(const BaseObject&) = delete;
        BaseObject& operator=(const BaseObject&) = delete;
    };
}

// Inside a pooled class: its pool key.
#define DRAGONBONES_CLASS_TYPE(T)                                                  \
public:                                                                            \
    static size_t getTypeIndex() { return typeid(T).hash_code(); }                 \
    size_t getClassTypeIndex() const override { return typeid(T).hash_code(); }   \
private:
