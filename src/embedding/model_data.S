// The built-in model's two files, compiled into the executable. .incbin keeps
// a 16 MB table out of the C++ compiler; the 64-byte alignment lets the loader
// use the table and its scales in place, with no copy.
// VANTREL_MODEL_DIR is a quoted path given by the build; the macro joins it
// with the file name (the assembler has no string concatenation).

#if defined(__APPLE__)
#define VT_SYM(name) _##name
#define VT_RODATA .const
#else
#define VT_SYM(name) name
#define VT_RODATA .section .rodata
#endif

    .macro vt_incbin dir, name
    .incbin "\dir\name"
    .endm

    VT_RODATA

    .balign 64
    .globl VT_SYM(vantrel_builtin_tokenizer_json)
VT_SYM(vantrel_builtin_tokenizer_json):
    vt_incbin VANTREL_MODEL_DIR, "/tokenizer.json"
    .globl VT_SYM(vantrel_builtin_tokenizer_json_end)
VT_SYM(vantrel_builtin_tokenizer_json_end):
    .byte 0

    .balign 64
    .globl VT_SYM(vantrel_builtin_model_file)
VT_SYM(vantrel_builtin_model_file):
    vt_incbin VANTREL_MODEL_DIR, "/model.safetensors"
    .globl VT_SYM(vantrel_builtin_model_file_end)
VT_SYM(vantrel_builtin_model_file_end):
    .byte 0

#if defined(__linux__) && defined(__ELF__)
    .section .note.GNU-stack,"",%progbits
#endif
