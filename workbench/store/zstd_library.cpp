// The compression library, loaded when the program first compresses or
// inflates a chunk, a list of references or a run's hits.
//
// A fresh load that saves nothing, and an open that reads no compressed
// frame (the chunks, references and hit lists are inflated when first used),
// never call zstd. Linked, it was loaded and relocated at every start all the
// same. So the program defines the functions of zstd's API that the store
// calls, each passing the call on to the library, which the first of them
// opens; with --as-needed the library drops out of the list loaded at start.
// (Only the program has this unit: the tests and the other programs that
// link the store link zstd itself.) Every one of these calls comes after one
// that compresses or inflates, or is that call, so the error test and the
// size bounds open nothing earlier than needed.
//
// Like the rest of the program's libraries, zstd is a part of it: without it
// the program ends as the dynamic loader would have at start.
#include <zstd.h>

#include "files/shared_library.h"

namespace {

struct Library {
  decltype(&ZSTD_isError) is_error;
  decltype(&ZSTD_compressBound) compress_bound;
  decltype(&ZSTD_compress) compress;
  decltype(&ZSTD_createCCtx) create_cctx;
  decltype(&ZSTD_freeCCtx) free_cctx;
  decltype(&ZSTD_CCtx_setParameter) set_parameter;
  decltype(&ZSTD_CCtx_setPledgedSrcSize) set_pledged_src_size;
  decltype(&ZSTD_CStreamOutSize) cstream_out_size;
  decltype(&ZSTD_compressStream2) compress_stream2;
  decltype(&ZSTD_getFrameContentSize) frame_content_size;
  decltype(&ZSTD_decompress) decompress;
  decltype(&ZSTD_createDCtx) create_dctx;
  decltype(&ZSTD_freeDCtx) free_dctx;
  decltype(&ZSTD_decompressDCtx) decompress_dctx;
};

Library Load() {
  wb::files::SharedLibrary found(DRAVLEN_ZSTD_LIBRARY);
  Library l{};
  found.Find("ZSTD_isError", &l.is_error);
  found.Find("ZSTD_compressBound", &l.compress_bound);
  found.Find("ZSTD_compress", &l.compress);
  found.Find("ZSTD_createCCtx", &l.create_cctx);
  found.Find("ZSTD_freeCCtx", &l.free_cctx);
  found.Find("ZSTD_CCtx_setParameter", &l.set_parameter);
  found.Find("ZSTD_CCtx_setPledgedSrcSize", &l.set_pledged_src_size);
  found.Find("ZSTD_CStreamOutSize", &l.cstream_out_size);
  found.Find("ZSTD_compressStream2", &l.compress_stream2);
  found.Find("ZSTD_getFrameContentSize", &l.frame_content_size);
  found.Find("ZSTD_decompress", &l.decompress);
  found.Find("ZSTD_createDCtx", &l.create_dctx);
  found.Find("ZSTD_freeDCtx", &l.free_dctx);
  found.Find("ZSTD_decompressDCtx", &l.decompress_dctx);
  found.ExitUnlessOk();
  return l;
}

// The library, opened by the first call.
const Library& Zstd() {
  static const Library library = Load();
  return library;
}

}  // namespace

extern "C" {

unsigned ZSTD_isError(size_t code) {
  return Zstd().is_error(code);
}

size_t ZSTD_compressBound(size_t src_size) {
  return Zstd().compress_bound(src_size);
}

size_t ZSTD_compress(void* dst, size_t dst_capacity, const void* src, size_t src_size, int level) {
  return Zstd().compress(dst, dst_capacity, src, src_size, level);
}

ZSTD_CCtx* ZSTD_createCCtx(void) {
  return Zstd().create_cctx();
}

// Takes null (nothing was made) also before the library is opened.
size_t ZSTD_freeCCtx(ZSTD_CCtx* context) {
  return context ? Zstd().free_cctx(context) : 0;
}

size_t ZSTD_CCtx_setParameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  return Zstd().set_parameter(context, parameter, value);
}

size_t ZSTD_CCtx_setPledgedSrcSize(ZSTD_CCtx* context, unsigned long long size) {
  return Zstd().set_pledged_src_size(context, size);
}

size_t ZSTD_CStreamOutSize(void) {
  return Zstd().cstream_out_size();
}

size_t ZSTD_compressStream2(ZSTD_CCtx* context, ZSTD_outBuffer* output, ZSTD_inBuffer* input,
                            ZSTD_EndDirective end) {
  return Zstd().compress_stream2(context, output, input, end);
}

unsigned long long ZSTD_getFrameContentSize(const void* src, size_t src_size) {
  return Zstd().frame_content_size(src, src_size);
}

size_t ZSTD_decompress(void* dst, size_t dst_capacity, const void* src, size_t compressed_size) {
  return Zstd().decompress(dst, dst_capacity, src, compressed_size);
}

ZSTD_DCtx* ZSTD_createDCtx(void) {
  return Zstd().create_dctx();
}

size_t ZSTD_freeDCtx(ZSTD_DCtx* context) {
  return context ? Zstd().free_dctx(context) : 0;
}

size_t ZSTD_decompressDCtx(ZSTD_DCtx* context, void* dst, size_t dst_capacity, const void* src,
                           size_t src_size) {
  return Zstd().decompress_dctx(context, dst, dst_capacity, src, src_size);
}

}  // extern "C"
