// stb_image, the outside decoder the benchmarks compare with (compiled into the benchmarks only).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>
