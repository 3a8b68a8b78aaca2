components {
  id: "script"
  component: "/main/talker.script"
}
