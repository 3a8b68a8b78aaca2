# One label per font and style: a yellow "I" with a dark purple outline and
# a black shadow where its font and style draw them, centred at window
# (32 + 64 column, 25 + 50 row) from the top left, rows 0 to 3 (see
# hud.gui for rows 4 to 7). The one-layer fonts take the last column of
# rows 2 and 3.
embedded_components { id: "blur0_s512" type: "label" position { x: 32 y: 375 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur0.font" style: "s512" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur0_s16" type: "label" position { x: 96 y: 375 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur0.font" style: "s16" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur0_s144" type: "label" position { x: 160 y: 375 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur0.font" style: "s144" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur0_s20" type: "label" position { x: 224 y: 375 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur0.font" style: "s20" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur0_s768" type: "label" position { x: 288 y: 375 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur0.font" style: "s768" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur8_s512" type: "label" position { x: 32 y: 325 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur8.font" style: "s512" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur8_s16" type: "label" position { x: 96 y: 325 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur8.font" style: "s16" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur8_s144" type: "label" position { x: 160 y: 325 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur8.font" style: "s144" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur8_s20" type: "label" position { x: 224 y: 325 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur8.font" style: "s20" material: "/builtins/fonts/label.material"' }
embedded_components { id: "blur8_s768" type: "label" position { x: 288 y: 325 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/blur8.font" style: "s768" material: "/builtins/fonts/label.material"' }
embedded_components { id: "outline0_s20" type: "label" position { x: 32 y: 275 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/outline0.font" style: "s20" material: "/builtins/fonts/label.material"' }
embedded_components { id: "outline0_s768" type: "label" position { x: 96 y: 275 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/outline0.font" style: "s768" material: "/builtins/fonts/label.material"' }
embedded_components { id: "outline8_s20" type: "label" position { x: 160 y: 275 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/outline8.font" style: "s20" material: "/builtins/fonts/label.material"' }
embedded_components { id: "outline8_s768" type: "label" position { x: 224 y: 275 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/outline8.font" style: "s768" material: "/builtins/fonts/label.material"' }
embedded_components { id: "offset0_s512" type: "label" position { x: 32 y: 225 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/offset0.font" style: "s512" material: "/builtins/fonts/label.material"' }
embedded_components { id: "offset0_s768" type: "label" position { x: 96 y: 225 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/offset0.font" style: "s768" material: "/builtins/fonts/label.material"' }
embedded_components { id: "offset3_s512" type: "label" position { x: 160 y: 225 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/offset3.font" style: "s512" material: "/builtins/fonts/label.material"' }
embedded_components { id: "offset3_s768" type: "label" position { x: 224 y: 225 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/offset3.font" style: "s768" material: "/builtins/fonts/label.material"' }
embedded_components { id: "single4_s20" type: "label" position { x: 288 y: 275 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/single4.font" style: "s20" material: "/builtins/fonts/label.material"' }
embedded_components { id: "single8_s20" type: "label" position { x: 288 y: 225 }
  data: 'size { x: 60 y: 48 } color { x: 1 y: 0.9 z: 0 w: 1 } outline { x: 0.2 y: 0 z: 0.2 w: 1 } text: "I" font: "/fonts/single8.font" style: "s20" material: "/builtins/fonts/label.material"' }
