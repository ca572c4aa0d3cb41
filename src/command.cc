// The printable names of the delta command kinds and their lookup
// (vx_op_kind_name); the emitter that writes the commands is emit.cc.
#include "libvexa.h"

#include "command.h"

const vx_op_kind_name_t vx_op_kind_names[] = {
    {"END", VX_KIND_END},
    {"COPY", VX_KIND_COPY},
    {"LITERAL", VX_KIND_LITERAL},
    {"SIGNATURE", VX_KIND_SIGNATURE},
    {"CHECKSUM", VX_KIND_CHECKSUM},
    {"INVALID", VX_KIND_INVALID},
    {nullptr, static_cast<vx_op_kind>(0)},
};

const char *vx_op_kind_name(vx_op_kind kind) {
    for (const vx_op_kind_name_t *k = vx_op_kind_names; k->kind != 0; k++) {
        if (k->kind == kind)
            return k->name;
    }
    return nullptr;
}
