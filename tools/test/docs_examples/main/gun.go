# The game object that carries the docs' component examples (the "gun" of
# the collection example) and the script that loads what loads on demand.
# The collection proxy example lives in the squad (main/levels.go): its
# script takes input focus for its own game object, which must not be the
# GUI example's, so that each example is seen to take focus itself.
# Resources no component names are listed as property resources, so that
# they load with it.
components { id: "examples" component: "/main/examples.script" }
components { id: "shot" component: "/main/shot.sound" }
components { id: "bullets" component: "/main/bullets.factory" }
components { id: "squad" component: "/main/squad.collectionfactory" }
components { id: "menu" component: "/main/menu.gui" }
components { id: "hero" component: "/main/hero.sprite" }
components { id: "rock" component: "/main/rock.mesh" }
components { id: "model" component: "/main/hero.model" }
components { id: "lit" component: "/main/lit.model" }
components { id: "tiles" component: "/main/level.tilemap" }
components { id: "flame" component: "/main/flame.particlefx" }
components { id: "title" component: "/main/title.label" }
components { id: "body" component: "/main/body.collisionobject" }
components { id: "spot" component: "/main/spot.light" }
property_resources: "/shaders/blur.compute"
property_resources: "/main/profiles.display_profiles"
