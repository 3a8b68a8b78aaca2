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
