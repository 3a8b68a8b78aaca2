#pragma once
// The extension's adapters over the runtime: the factory that builds every
// armature with the factory itself as its proxy (so events reach the
// extension) and every slot as an OpenGLSlot, and the atlas and texture
// records. The extension keeps no GPU texture: scripts draw the buffers,
// so texture ids stay 0.
#include <stdint.h>

#include <functional>
#include <string>

#include "dragonbones/runtime/base_factory.h"

namespace dragonBones
{
    namespace opengl
    {
        class OpenGLTextureData : public TextureData
        {
            DRAGONBONES_CLASS_TYPE(OpenGLTextureData)
        public:
            uint32_t texture = 0;   // not used by the extension

        protected:
            void _onClear() override;
        };

        class OpenGLTextureAtlasData : public TextureAtlasData
        {
            DRAGONBONES_CLASS_TYPE(OpenGLTextureAtlasData)
        public:
            uint32_t textureId = 0;

            TextureData* createTexture() const override;

        protected:
            void _onClear() override;
        };

        class OpenGLFactory : public BaseFactory, public IArmatureProxy
        {
        public:
            typedef std::function<void(const std::string& type, EventObject* event)> EventFunction;

            OpenGLFactory();
            ~OpenGLFactory() override;

            EventFunction eventFunction;        // called for dispatched events while enabled
            bool          eventsEnabled = false;

            // IArmatureProxy
            bool       hasDBEventListener(const std::string& type) const override;
            void       dispatchDBEvent(const std::string& type, EventObject* value) override;
            void       dbInit(Armature*) override {}
            void       dbClear() override {}
            void       dbUpdate() override {}
            void       dispose(bool) override {}
            Armature*  getArmature() const override { return nullptr; }
            Animation* getAnimation() const override { return nullptr; }

        protected:
            TextureAtlasData* _buildTextureAtlasData(TextureAtlasData* data, void* texture) const override;
            Armature*         _buildArmature(const BuildArmaturePackage& package) const override;
            Slot*             _buildSlot(const BuildArmaturePackage& package, const SlotData* slot_data, Armature* armature) const override;
        };
    }
}
