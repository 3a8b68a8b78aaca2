components {
  id: "script"
  component: "/main/spawner.script"
}
components {
  id: "whole"
  component: "/main/whole.factory"
}
components {
  id: "last"
  component: "/main/last.factory"
}
components {
  id: "load"
  component: "/main/level_load.collectionproxy"
}
components {
  id: "async"
  component: "/main/level_async.collectionproxy"
}
