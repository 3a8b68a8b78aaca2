#version 330
// Draws nothing to be seen (transparent), while its sprite's green picture
// stays bound to texture unit 0 for the draws after it: a model whose
// material lost its sampler would read that.
out vec4 color;
void main()
{
    color = vec4(0.0);
}
