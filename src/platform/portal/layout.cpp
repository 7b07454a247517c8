// The compositor's outputs, for a portal whose streams do not say where they
// are: each wl_output's logical place and size through zxdg_output_v1.
#include "platform/portal/layout.h"

#include <cstring>

#include "platform/linux/wayland.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace {

constexpr int patienceMS = 1000;

struct Layout {
    std::vector<wl_output*> outputs;
    zxdg_output_manager_v1* places = nullptr;
    std::vector<Stream> rectangles;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto& layout = *static_cast<Layout*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0)
        layout.outputs.push_back(
            static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
    else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !layout.places)
        layout.places = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 1));
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

void onPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto& rectangle = *static_cast<Stream*>(data);
    rectangle.x = x, rectangle.y = y;
}

void onSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
    auto& rectangle = *static_cast<Stream*>(data);
    rectangle.w = w, rectangle.h = h;
}

void onDone(void*, zxdg_output_v1*) {}
void onName(void*, zxdg_output_v1*, const char*) {}
void onDescription(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener placeListener = {onPosition, onSize, onDone, onName, onDescription};

}  // namespace

std::vector<Stream> waylandOutputs() {
    wl_display* display = waylandConnect();
    if (!display) return {};
    Layout layout;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &layout);
    std::vector<zxdg_output_v1*> places;
    bool answered = waylandRoundtrip(display, patienceMS) && layout.places;
    if (answered) {
        layout.rectangles.resize(layout.outputs.size());
        for (size_t i = 0; i < layout.outputs.size(); ++i) {
            places.push_back(zxdg_output_manager_v1_get_xdg_output(layout.places, layout.outputs[i]));
            zxdg_output_v1_add_listener(places.back(), &placeListener, &layout.rectangles[i]);
        }
        answered = waylandRoundtrip(display, patienceMS);
    }
    for (zxdg_output_v1* place : places) zxdg_output_v1_destroy(place);
    if (layout.places) zxdg_output_manager_v1_destroy(layout.places);
    for (wl_output* output : layout.outputs) wl_output_destroy(output);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered ? layout.rectangles : std::vector<Stream>{};
}
