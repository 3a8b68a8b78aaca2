# Keeps the green square's buffer loaded for the driver to copy from.
property_resources: "/meshes/green.buffer"
