components {
  id: "script"
  component: "/main/player.script"
}
components {
  id: "tone"
  component: "/main/tone.sound"
}
components {
  id: "music"
  component: "/main/music.sound"
}
