"""whisper/: Whisper model folders of tiny bundles that run the real decoding loop, a byte-level BPE
tokenizer with the Whisper special tokens, and a log-mel reference computed with numpy.

Audio design. An utterance is a sine tone; its frequency picks a script, its onset (a multiple of
20 ms) places the script's timestamps and alignment bands.
- MelSpectrogram: Whisper's log-mel ("audio" [480000] -> "melspectrogram_features" [1, 80, 1,
  3000] Float16): periodic Hann window of 400, hop 160, centred with reflection, power spectrum,
  Slaney mel filters, log10 floored at 1e-10, max(x, max - 8), (x + 4) / 4.
- AudioEncoder: the first mel frame whose loudest band is within 0.5 of the window's maximum is the
  onset; the loudest band 4 frames later picks the script (ENCODER_BANDS). Output
  "encoder_output_embeds" [1, 384, 1, 1500] holds the script id in channel 0 and the onset in
  encoder frames (20 ms) in channel 1, on every frame.
- TextDecoder (E = 8, S = 224, W = 1500): at cache position p it scores the script token of p with
  +10, an alternative with +5 and everything else -10. Timestamp entries of a script are relative
  to the onset. "alignment_heads_weights" [1, 1500] is 1 on the script's frame band of the token it
  predicts. "key_cache_updates" column = (id >> 8, id & 255, p, 1, 0...), values the same with 2 in
  channel 3. Every step checks the cache: for every column j < p the position channel must be j,
  channel 3 of keys 1 and of values 2, values equal to keys in channels 0..2; the padding mask must
  be 0 exactly on [0, p] and -10000 after; the update mask one-hot at p. On any violation the step
  scores only POISON (" POISON").
- TextDecoderContextPrefill: the same columns for (start of transcript, language, task) at 0..2.
"""
import json
import math

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import feature, write_bundle
from onnx_util import make_model, write_atomically

SR = 16000
N_FFT = 400
HOP = 160
N_SAMPLES = 480000
N_FRAMES = 3000
W = 1500
E = 8
S = 224
D = 384

# Scripted utterances: frequency (Hz) -> script id. Script 0 is silence.
TONES = {1: 500.0, 2: 1000.0, 3: 2000.0}

WORDS = [" Hello", " wor", "ld", " again", " Good", " morning", " every", "one", " See", " you", " soon", " POISON"]

LANGUAGES = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi",
             "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la",
             "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy",
             "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be",
             "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
             "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# ---------------------------------------------------------------- tokenizer

def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + \
        list(range(ord("\xae"), ord("\xff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def special_ids(english_only, v3=False):
    """Token id of every special text, as the real vocabularies lay them out (v3: with the hundredth
    language, Cantonese, as large-v3 has it)."""
    if english_only:
        ids = {"<|endoftext|>": 50256, "<|startoftranscript|>": 50257, "<|translate|>": 50357,
               "<|transcribe|>": 50358, "<|startoflm|>": 50359, "<|startofprev|>": 50360,
               "<|nospeech|>": 50361, "<|notimestamps|>": 50362}
        first_ts, vocab = 50363, 51864
    else:
        ids = {"<|endoftext|>": 50257, "<|startoftranscript|>": 50258}
        languages = LANGUAGES + (["yue"] if v3 else [])
        for i, code in enumerate(languages):
            ids[f"<|{code}|>"] = 50259 + i
        task = 50259 + len(languages)
        for i, name in enumerate(["translate", "transcribe", "startoflm", "startofprev", "nospeech", "notimestamps"]):
            ids[f"<|{name}|>"] = task + i
        first_ts, vocab = task + 6, task + 6 + 1501
    for k in range(vocab - first_ts):
        ids[f"<|{k * 0.02:.2f}|>"] = first_ts + k
    return ids, first_ts, vocab


def tokenizer_json(english_only, v3=False):
    b2u = bytes_to_unicode()
    vocab = {b2u[b]: b for b in range(256)}
    merges = []
    next_id = 256
    for word in WORDS:
        symbols = [b2u[b] for b in word.encode("utf-8")]
        current = symbols[0]
        for s in symbols[1:]:
            merged = current + s
            if merged not in vocab:
                merges.append(f"{current} {s}")
                vocab[merged] = next_id
                next_id += 1
            current = merged
    ids, _, _ = special_ids(english_only, v3)
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t, i in sorted(ids.items(), key=lambda kv: kv[1])]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "vocab": vocab, "merges": merges},
    }


def token_id(tok, text):
    b2u = bytes_to_unicode()
    return tok["model"]["vocab"]["".join(b2u[b] for b in text.encode("utf-8"))]


# ---------------------------------------------------------------- mel

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    linear = 3.0 * f / 200.0
    log = 15.0 + 27.0 * np.log(np.maximum(f, 1e-10) / 1000.0) / np.log(6.4)
    return np.where(f >= 1000.0, log, linear)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    linear = 200.0 * m / 3.0
    log = 1000.0 * np.exp(np.log(6.4) * (m - 15.0) / 27.0)
    return np.where(m >= 15.0, log, linear)


def mel_filters(n_mels):
    fft_freqs = np.linspace(0, SR / 2, N_FFT // 2 + 1)
    mel_points = np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), n_mels + 2)
    hz = mel_to_hz(mel_points)
    weights = np.zeros((n_mels, N_FFT // 2 + 1))
    for i in range(n_mels):
        lower = (fft_freqs - hz[i]) / (hz[i + 1] - hz[i])
        upper = (hz[i + 2] - fft_freqs) / (hz[i + 2] - hz[i + 1])
        weights[i] = np.maximum(0, np.minimum(lower, upper)) * (2.0 / (hz[i + 2] - hz[i]))
    return weights


def hann():
    n = np.arange(N_FFT)
    return 0.5 - 0.5 * np.cos(2 * np.pi * n / N_FFT)


def numpy_log_mel(audio, n_mels):
    """The oracle: rfft of centred, reflected frames."""
    padded = np.pad(audio.astype(np.float64), (N_FFT // 2, N_FFT // 2), mode="reflect")
    count = 1 + (len(padded) - N_FFT) // HOP
    frames = np.stack([padded[i * HOP:i * HOP + N_FFT] for i in range(count)]) * hann()
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    mel = mel_filters(n_mels) @ power.T
    mel = mel[:, :-1]
    log = np.log10(np.maximum(mel, 1e-10))
    log = np.maximum(log, log.max() - 8.0)
    return (log + 4.0) / 4.0


def mel_model(n_mels):
    k = np.arange(N_FFT // 2 + 1)
    n = np.arange(N_FFT)
    w = hann()
    cos = (np.cos(2 * np.pi * np.outer(k, n) / N_FFT) * w).astype(np.float32)
    sin = (-np.sin(2 * np.pi * np.outer(k, n) / N_FFT) * w).astype(np.float32)
    kernel = np.concatenate([cos, sin])[:, None, :]  # [402, 1, 400]
    nodes = [
        helper.make_node("Reshape", ["audio", "shape3"], ["signal"]),
        helper.make_node("Pad", ["signal", "pads"], ["padded"], mode="reflect"),
        helper.make_node("Conv", ["padded", "kernel"], ["spec"], strides=[HOP]),
        helper.make_node("Mul", ["spec", "spec"], ["sq"]),
        helper.make_node("Slice", ["sq", "re_start", "re_end", "axis1"], ["re2"]),
        helper.make_node("Slice", ["sq", "im_start", "im_end", "axis1"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["power_all"]),
        helper.make_node("Slice", ["power_all", "zero1", "frames1", "axis2"], ["power"]),
        helper.make_node("Squeeze", ["power", "zero1"], ["power2"]),
        helper.make_node("MatMul", ["filters", "power2"], ["mel"]),
        helper.make_node("Max", ["mel", "floor"], ["mel_f"]),
        helper.make_node("Log", ["mel_f"], ["ln"]),
        helper.make_node("Mul", ["ln", "inv_ln10"], ["log10"]),
        helper.make_node("ReduceMax", ["log10"], ["peak"], keepdims=0),
        helper.make_node("Sub", ["peak", "eight"], ["low"]),
        helper.make_node("Max", ["log10", "low"], ["clamped"]),
        helper.make_node("Add", ["clamped", "four"], ["shifted"]),
        helper.make_node("Div", ["shifted", "four"], ["scaled"]),
        helper.make_node("Reshape", ["scaled", "out_shape"], ["scaled4"]),
        helper.make_node("Cast", ["scaled4"], ["melspectrogram_features"], to=TensorProto.FLOAT16),
    ]
    inits = [
        const("shape3", np.array([1, 1, N_SAMPLES], dtype=np.int64)),
        const("pads", np.array([0, 0, N_FFT // 2, 0, 0, N_FFT // 2], dtype=np.int64)),
        const("kernel", kernel),
        const("re_start", np.array([0], dtype=np.int64)),
        const("re_end", np.array([N_FFT // 2 + 1], dtype=np.int64)),
        const("im_start", np.array([N_FFT // 2 + 1], dtype=np.int64)),
        const("im_end", np.array([N_FFT + 2], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        const("zero1", np.array([0], dtype=np.int64)),
        const("frames1", np.array([N_FRAMES], dtype=np.int64)),
        const("filters", mel_filters(n_mels).astype(np.float32)),
        const("floor", np.array(1e-10, dtype=np.float32)),
        const("inv_ln10", np.array(1.0 / math.log(10.0), dtype=np.float32)),
        const("eight", np.array(8.0, dtype=np.float32)),
        const("four", np.array(4.0, dtype=np.float32)),
        const("out_shape", np.array([1, n_mels, 1, N_FRAMES], dtype=np.int64)),
    ]
    graph = helper.make_graph(nodes, "whisper_log_mel",
                              [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [N_SAMPLES])],
                              [helper.make_tensor_value_info("melspectrogram_features", TensorProto.FLOAT16,
                                                             [1, n_mels, 1, N_FRAMES])],
                              initializer=inits)
    return make_model(graph)


def write_mel(path, n_mels):
    write_bundle(path, mel_model(n_mels),
                 inputs=[feature("audio", "float32", [N_SAMPLES])],
                 outputs=[("melspectrogram_features", "float16", [1, n_mels, 1, N_FRAMES])])


# ---------------------------------------------------------------- encoder

def encoder_bands(n_mels=80):
    """Script id of every mel band: the band a script's tone is loudest in (and its neighbours)."""
    table = np.zeros(n_mels, dtype=np.int64)
    t = np.arange(N_SAMPLES) / SR
    for script, freq in TONES.items():
        tone = (0.3 * np.sin(2 * np.pi * freq * t)).astype(np.float32)
        band = int(np.argmax(numpy_log_mel(tone, n_mels)[:, 100]))
        for b in (band - 1, band, band + 1):
            if 0 < b < n_mels:
                table[b] = script
    return table


def script_detection(n_mels):
    """The scripted encoder's reading, shared by both layouts: nodes from "mel" (float [n_mels, 3000])
    to "c0" (the script id) and "c1" (the onset in encoder frames), float [1] each, with their
    initializers."""
    nodes = [
        helper.make_node("ReduceMax", ["mel"], ["frame_max"], axes=[0], keepdims=0),
        helper.make_node("ReduceMax", ["mel"], ["peak"], keepdims=0),
        helper.make_node("Sub", ["peak", "margin"], ["limit"]),
        helper.make_node("Greater", ["frame_max", "limit"], ["loud"]),
        helper.make_node("Cast", ["loud"], ["loud_f"], to=TensorProto.FLOAT),
        helper.make_node("ArgMax", ["loud_f"], ["first"], axis=0, keepdims=1),
        helper.make_node("Add", ["first", "four"], ["probe0"]),
        helper.make_node("Min", ["probe0", "last_frame"], ["probe"]),
        helper.make_node("Gather", ["mel", "probe"], ["column"], axis=1),
        helper.make_node("ArgMax", ["column"], ["band"], axis=0, keepdims=0),
        helper.make_node("Gather", ["bands", "band"], ["script"], axis=0),
        helper.make_node("Div", ["first", "two"], ["onset"]),
        helper.make_node("Cast", ["script"], ["script_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["onset"], ["onset_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["script_f", "one_shape"], ["c0"]),
        helper.make_node("Reshape", ["onset_f", "one_shape"], ["c1"]),
    ]
    inits = [
        const("margin", np.array(0.5, dtype=np.float32)),
        const("four", np.array([4], dtype=np.int64)),
        const("two", np.array([2], dtype=np.int64)),
        const("last_frame", np.array([N_FRAMES - 1], dtype=np.int64)),
        const("bands", encoder_bands(n_mels)),
        const("one_shape", np.array([1], dtype=np.int64)),
    ]
    return nodes, inits


def encoder_model(n_mels=80):
    detection, detection_inits = script_detection(n_mels)
    nodes = [
        helper.make_node("Cast", ["melspectrogram_features"], ["mel32"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["mel32", "mel_shape"], ["mel"]),
    ] + detection + [
        helper.make_node("Concat", ["c0", "c1", "rest"], ["channels"], axis=0),
        helper.make_node("Reshape", ["channels", "col_shape"], ["column2"]),
        helper.make_node("Expand", ["column2", "full_shape"], ["full"]),
        helper.make_node("Reshape", ["full", "out_shape"], ["out32"]),
        helper.make_node("Cast", ["out32"], ["encoder_output_embeds"], to=TensorProto.FLOAT16),
    ]
    inits = detection_inits + [
        const("mel_shape", np.array([n_mels, N_FRAMES], dtype=np.int64)),
        const("rest", np.zeros(D - 2, dtype=np.float32)),
        const("col_shape", np.array([D, 1], dtype=np.int64)),
        const("full_shape", np.array([D, W], dtype=np.int64)),
        const("out_shape", np.array([1, D, 1, W], dtype=np.int64)),
    ]
    graph = helper.make_graph(nodes, "toy_encoder",
                              [helper.make_tensor_value_info("melspectrogram_features", TensorProto.FLOAT16,
                                                             [1, n_mels, 1, N_FRAMES])],
                              [helper.make_tensor_value_info("encoder_output_embeds", TensorProto.FLOAT16, [1, D, 1, W])],
                              initializer=inits)
    return make_model(graph)


# ---------------------------------------------------------------- decoder

def build_scripts(tok, ids, first_ts, content_start, knobs):
    """Tables indexed [script, p]: token, relative flag, alternative, band start/end, flat count."""
    eot = ids["<|endoftext|>"]
    K = 4
    tok_t = np.full((K, S), eot, dtype=np.int64)
    rel_t = np.zeros((K, S), dtype=np.int64)
    alt_t = np.full((K, S), -1, dtype=np.int64)
    a_t = np.zeros((K, S), dtype=np.int64)
    b_t = np.ones((K, S), dtype=np.int64)
    flat_t = np.zeros((K, S), dtype=np.int64)
    lang = ids.get("<|" + knobs.get("language", "en") + "|>")
    prompt = [lang, ids["<|transcribe|>"], first_ts] if content_start == 3 else [first_ts]
    words = {
        1: [" Hello", " wor", "ld", " again"],
        2: [" Good", " morning", " every", "one"],
        3: [" See", " you", " soon", None],
    }
    marks = {1: ".", 2: "!", 3: "."}
    for script in range(K):
        for p, t in enumerate(prompt):
            tok_t[script, p] = t
            a_t[script, p], b_t[script, p] = p, p + 1
        if knobs.get("flat_language") and content_start == 3:
            flat_t[script, 0] = 5  # five language tokens tie with the script's
        c = content_start
        if script == 0:
            tok_t[script, c] = first_ts  # silence: "<|0.00|>" then the end
            a_t[script, c], b_t[script, c] = 0, 1
            continue
        w = words[script]
        entries = []  # (token, relative, band start, band end)
        entries.append((first_ts, 1, 0, 0))  # onset timestamp, band [0, onset)
        if script == 3:
            entries += [(token_id(tok, w[0]), 0, 0, 20), (token_id(tok, w[1]), 0, 20, 45)]
        else:
            entries += [(token_id(tok, w[0]), 0, 0, 20), (token_id(tok, w[1]), 0, 20, 30), (token_id(tok, w[2]), 0, 30, 45)]
        entries += [(first_ts + 45, 1, 45, 47), (first_ts + 45, 1, 47, 50)]
        entries += [(token_id(tok, w[3] if w[3] else w[2]), 0, 50, 90), (token_id(tok, marks[script]), 0, 90, 95)]
        entries += [(first_ts + 100, 1, 95, 100)]
        if knobs.get("repeat") and script == 1:
            entries = [entries[0]] + [(token_id(tok, " Hello"), 0, 0, 20)] * 250
        for i, (t, rel, a, b) in enumerate(entries):
            p = c + i
            if p >= S:
                break
            tok_t[script, p] = t
            rel_t[script, p] = rel
            if rel and i == 0:
                a_t[script, p], b_t[script, p] = -10**6, 0  # the silence before the onset
            else:
                a_t[script, p], b_t[script, p] = a, b
            if not rel:
                alt_t[script, p] = token_id(tok, " POISON") - 1  # a near miss scores +5
        if knobs.get("low_first"):
            flat_t[script, c] = 5
    return tok_t, rel_t, alt_t, a_t, b_t, flat_t


def script_scoring(tok, english_only, knobs):
    """The scripted decoder's choice, shared by both layouts: nodes from "p64" (int64 [1], the position
    fed), "script" and "onset" (int64) to "scores" (float [V]: the script's token +10, an alternative
    +5, the rest -10), "poison_scores" (only " POISON" scores) and "band_f" (float [W]: 1 on the frames
    of the predicted token's alignment band), with their initializers."""
    ids, first_ts, V = special_ids(english_only, knobs.get("v3", False))
    content_start = 1 if english_only else 3
    tok_t, rel_t, alt_t, a_t, b_t, flat_t = build_scripts(tok, ids, first_ts, content_start, knobs)
    poison = token_id(tok, " POISON")
    nodes = [
        helper.make_node("Mul", ["script", "s_len"], ["row0"]),
        helper.make_node("Add", ["row0", "p64"], ["cell"]),
        helper.make_node("Gather", ["tok_t", "cell"], ["tok0"], axis=0),
        helper.make_node("Gather", ["rel_t", "cell"], ["rel"], axis=0),
        helper.make_node("Gather", ["alt_t", "cell"], ["alt"], axis=0),
        helper.make_node("Gather", ["a_t", "cell"], ["a0"], axis=0),
        helper.make_node("Gather", ["b_t", "cell"], ["b0"], axis=0),
        helper.make_node("Gather", ["flat_t", "cell"], ["flat"], axis=0),
        helper.make_node("Mul", ["rel", "onset"], ["shift"]),
        helper.make_node("Add", ["tok0", "shift"], ["tok"]),
        # logits
        helper.make_node("Equal", ["vocab", "tok"], ["is_tok"]),
        helper.make_node("Equal", ["vocab", "alt"], ["is_alt"]),
        helper.make_node("Where", ["is_alt", "five", "minus_ten"], ["base1"]),
        helper.make_node("Where", ["is_tok", "ten", "base1"], ["base2"]),
        helper.make_node("Greater", ["vocab", "tok"], ["above"]),
        helper.make_node("Add", ["tok", "flat"], ["flat_end"]),
        helper.make_node("LessOrEqual", ["vocab", "flat_end"], ["below"]),
        helper.make_node("And", ["above", "below"], ["in_flat"]),
        helper.make_node("Where", ["in_flat", "ten", "base2"], ["scores"]),
        helper.make_node("Equal", ["vocab", "poison"], ["is_poison"]),
        helper.make_node("Where", ["is_poison", "twenty", "minus_ten"], ["poison_scores"]),
        helper.make_node("Add", ["a0", "onset"], ["a"]),
        helper.make_node("Add", ["b0", "onset"], ["b"]),
        helper.make_node("GreaterOrEqual", ["frames", "a"], ["ge_a"]),
        helper.make_node("Less", ["frames", "b"], ["lt_b"]),
        helper.make_node("And", ["ge_a", "lt_b"], ["band"]),
        helper.make_node("Cast", ["band"], ["band_f"], to=TensorProto.FLOAT),
    ]
    inits = [
        const("s_len", np.array(S, dtype=np.int64)),
        const("tok_t", tok_t.reshape(-1)),
        const("rel_t", rel_t.reshape(-1)),
        const("alt_t", alt_t.reshape(-1)),
        const("a_t", a_t.reshape(-1)),
        const("b_t", b_t.reshape(-1)),
        const("flat_t", flat_t.reshape(-1)),
        const("vocab", np.arange(V, dtype=np.int64)),
        const("frames", np.arange(W, dtype=np.int64)),
        const("ten", np.array(10.0, dtype=np.float32)),
        const("five", np.array(5.0, dtype=np.float32)),
        const("twenty", np.array(20.0, dtype=np.float32)),
        const("minus_ten", np.array(-10.0, dtype=np.float32)),
        const("poison", np.array(poison, dtype=np.int64)),
    ]
    return nodes, inits


def decoder_model(tok, english_only, knobs):
    V = special_ids(english_only)[2]
    scoring, scoring_inits = script_scoring(tok, english_only, knobs)
    with_alignment = not knobs.get("no_alignment")
    nodes = [
        # position and script
        helper.make_node("Cast", ["cache_length"], ["p64"], to=TensorProto.INT64),
        helper.make_node("Cast", ["input_ids"], ["id64"], to=TensorProto.INT64),
        helper.make_node("Cast", ["p64"], ["pf"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["encoder_output_embeds"], ["enc32"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["enc32", "enc_shape"], ["enc"]),
        helper.make_node("Slice", ["enc", "zero1", "one1", "axis1"], ["enc_f0"]),
        helper.make_node("Reshape", ["enc_f0", "enc_col"], ["enc_c"]),
        helper.make_node("Gather", ["enc_c", "zero_s"], ["script_f"], axis=0),
        helper.make_node("Gather", ["enc_c", "one_s"], ["onset_f"], axis=0),
        helper.make_node("Cast", ["script_f"], ["script"], to=TensorProto.INT64),
        helper.make_node("Cast", ["onset_f"], ["onset"], to=TensorProto.INT64),
    ] + scoring + [
        # cache checks
        helper.make_node("Cast", ["key_cache"], ["kc32"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["value_cache"], ["vc32"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["kc32", "cache_shape"], ["kc"]),
        helper.make_node("Reshape", ["vc32", "cache_shape"], ["vc"]),
        helper.make_node("Less", ["positions", "pf"], ["before"]),
        helper.make_node("Not", ["before"], ["not_before"]),
        helper.make_node("Gather", ["kc", "two_s"], ["k_pos"], axis=0),
        helper.make_node("Gather", ["kc", "three_s"], ["k_mark"], axis=0),
        helper.make_node("Gather", ["vc", "three_s"], ["v_mark"], axis=0),
        helper.make_node("Slice", ["kc", "zero1", "three1", "axis0"], ["k_ids"]),
        helper.make_node("Slice", ["vc", "zero1", "three1", "axis0"], ["v_ids"]),
        helper.make_node("Equal", ["k_pos", "positions"], ["pos_eq"]),
        helper.make_node("Equal", ["k_mark", "onef"], ["kmark_eq"]),
        helper.make_node("Equal", ["v_mark", "twof"], ["vmark_eq"]),
        helper.make_node("Equal", ["k_ids", "v_ids"], ["ids_eq3"]),
        helper.make_node("Cast", ["ids_eq3"], ["ids_eq3f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMin", ["ids_eq3f"], ["ids_eqf"], axes=[0], keepdims=0),
        helper.make_node("Cast", ["ids_eqf"], ["ids_eq"], to=TensorProto.BOOL),
        helper.make_node("And", ["pos_eq", "kmark_eq"], ["c1"]),
        helper.make_node("And", ["c1", "vmark_eq"], ["c2"]),
        helper.make_node("And", ["c2", "ids_eq"], ["c3"]),
        helper.make_node("Or", ["c3", "not_before"], ["col_ok"]),
        helper.make_node("Cast", ["decoder_key_padding_mask"], ["pad32"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["pad32", "s_shape"], ["pad"]),
        helper.make_node("LessOrEqual", ["positions", "pf"], ["upto"]),
        helper.make_node("Where", ["upto", "zerof", "minus_10000"], ["pad_want"]),
        helper.make_node("Equal", ["pad", "pad_want"], ["pad_ok"]),
        helper.make_node("Cast", ["kv_cache_update_mask"], ["upd32"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["upd32", "s_shape"], ["upd"]),
        helper.make_node("Equal", ["positions", "pf"], ["at_p"]),
        helper.make_node("Cast", ["at_p"], ["upd_want"], to=TensorProto.FLOAT),
        helper.make_node("Equal", ["upd", "upd_want"], ["upd_ok"]),
        helper.make_node("And", ["col_ok", "pad_ok"], ["ok1"]),
        helper.make_node("And", ["ok1", "upd_ok"], ["ok2"]),
        helper.make_node("Cast", ["ok2"], ["ok2f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMin", ["ok2f"], ["all_ok"], keepdims=0),
        helper.make_node("Less", ["all_ok", "halff"], ["violation"]),
        helper.make_node("Where", ["violation", "poison_scores", "scores"], ["final"]),
        helper.make_node("Reshape", ["final", "logits_shape"], ["logits32"]),
        helper.make_node("Cast", ["logits32"], ["logits"], to=TensorProto.FLOAT16),
        # cache updates
        helper.make_node("Div", ["id64", "c256"], ["hi"]),
        helper.make_node("Mod", ["id64", "c256"], ["lo"]),
        helper.make_node("Concat", ["hi", "lo", "p64"], ["code"], axis=0),
        helper.make_node("Cast", ["code"], ["code_f"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["code_f", "key_tail"], ["kcol"], axis=0),
        helper.make_node("Concat", ["code_f", "value_tail"], ["vcol"], axis=0),
        helper.make_node("Reshape", ["kcol", "upd_shape"], ["kcol4"]),
        helper.make_node("Reshape", ["vcol", "upd_shape"], ["vcol4"]),
        helper.make_node("Cast", ["kcol4"], ["key_cache_updates"], to=TensorProto.FLOAT16),
        helper.make_node("Cast", ["vcol4"], ["value_cache_updates"], to=TensorProto.FLOAT16),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT16, [1, 1, V]),
               helper.make_tensor_value_info("key_cache_updates", TensorProto.FLOAT16, [1, E, 1, 1]),
               helper.make_tensor_value_info("value_cache_updates", TensorProto.FLOAT16, [1, E, 1, 1])]
    out_features = [("logits", "float16", [1, 1, V]), ("key_cache_updates", "float16", [1, E, 1, 1]),
                    ("value_cache_updates", "float16", [1, E, 1, 1])]
    if with_alignment:
        nodes += [
            helper.make_node("Reshape", ["band_f", "align_shape"], ["band2"]),
            helper.make_node("Cast", ["band2"], ["alignment_heads_weights"], to=TensorProto.FLOAT16),
        ]
        outputs.append(helper.make_tensor_value_info("alignment_heads_weights", TensorProto.FLOAT16, [1, W]))
        out_features.append(("alignment_heads_weights", "float16", [1, W]))
    inits = scoring_inits + [
        const("enc_shape", np.array([D, W], dtype=np.int64)),
        const("enc_col", np.array([D], dtype=np.int64)),
        const("zero1", np.array([0], dtype=np.int64)),
        const("one1", np.array([1], dtype=np.int64)),
        const("three1", np.array([3], dtype=np.int64)),
        const("axis0", np.array([0], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        const("zero_s", np.array(0, dtype=np.int64)),
        const("one_s", np.array(1, dtype=np.int64)),
        const("two_s", np.array(2, dtype=np.int64)),
        const("three_s", np.array(3, dtype=np.int64)),
        const("positions", np.arange(S, dtype=np.float32)),
        const("minus_10000", np.array(-10000.0, dtype=np.float32)),
        const("zerof", np.array(0.0, dtype=np.float32)),
        const("onef", np.array(1.0, dtype=np.float32)),
        const("twof", np.array(2.0, dtype=np.float32)),
        const("halff", np.array(0.5, dtype=np.float32)),
        const("cache_shape", np.array([E, S], dtype=np.int64)),
        const("s_shape", np.array([S], dtype=np.int64)),
        const("logits_shape", np.array([1, 1, V], dtype=np.int64)),
        const("c256", np.array([256], dtype=np.int64)),
        const("key_tail", np.array([1, 0, 0, 0, 0], dtype=np.float32)),
        const("value_tail", np.array([2, 0, 0, 0, 0], dtype=np.float32)),
        const("upd_shape", np.array([1, E, 1, 1], dtype=np.int64)),
        const("align_shape", np.array([1, W], dtype=np.int64)),
    ]
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("cache_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("key_cache", TensorProto.FLOAT16, [1, E, 1, S]),
        helper.make_tensor_value_info("value_cache", TensorProto.FLOAT16, [1, E, 1, S]),
        helper.make_tensor_value_info("kv_cache_update_mask", TensorProto.INT32, [1, S]),
        helper.make_tensor_value_info("encoder_output_embeds", TensorProto.FLOAT16, [1, D, 1, W]),
        helper.make_tensor_value_info("decoder_key_padding_mask", TensorProto.FLOAT16, [1, S]),
    ]
    graph = helper.make_graph(nodes, "scripted_decoder", inputs, outputs, initializer=inits)
    in_features = [("input_ids", "int32", [1]), ("cache_length", "int32", [1]),
                   ("key_cache", "float16", [1, E, 1, S]), ("value_cache", "float16", [1, E, 1, S]),
                   ("kv_cache_update_mask", "int32", [1, S]), ("encoder_output_embeds", "float16", [1, D, 1, W]),
                   ("decoder_key_padding_mask", "float16", [1, S])]
    return make_model(graph), in_features, out_features


def prefill_model(ids):
    sot = ids["<|startoftranscript|>"]
    transcribe = ids["<|transcribe|>"]
    nodes = [
        helper.make_node("Cast", ["language"], ["lang64"], to=TensorProto.INT64),
        helper.make_node("Cast", ["task"], ["task64"], to=TensorProto.INT64),
        helper.make_node("Sub", ["transcribe", "task64"], ["task_tok"]),  # translate = transcribe - 1
        helper.make_node("Concat", ["sot", "lang64", "task_tok"], ["toks"], axis=0),
        helper.make_node("Div", ["toks", "c256"], ["hi"]),
        helper.make_node("Mod", ["toks", "c256"], ["lo"]),
        helper.make_node("Concat", ["hi", "lo", "pos", "marks"], ["code"], axis=0),
        helper.make_node("Cast", ["code"], ["code_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["code_f", "code_shape"], ["code2"]),
        helper.make_node("Concat", ["code2", "zeros"], ["key2"], axis=0),
        helper.make_node("Add", ["key2", "value_delta"], ["value2"]),
        helper.make_node("Reshape", ["key2", "out_shape"], ["key4"]),
        helper.make_node("Reshape", ["value2", "out_shape"], ["value4"]),
        helper.make_node("Cast", ["key4"], ["key_cache_prefill"], to=TensorProto.FLOAT16),
        helper.make_node("Cast", ["value4"], ["value_cache_prefill"], to=TensorProto.FLOAT16),
    ]
    delta = np.zeros((E, 3), dtype=np.float32)
    delta[3, :] = 1.0
    inits = [
        const("transcribe", np.array([transcribe], dtype=np.int64)),
        const("sot", np.array([sot], dtype=np.int64)),
        const("c256", np.array([256], dtype=np.int64)),
        const("pos", np.array([0, 1, 2], dtype=np.int64)),
        const("marks", np.array([1, 1, 1], dtype=np.int64)),
        const("code_shape", np.array([4, 3], dtype=np.int64)),
        const("zeros", np.zeros((E - 4, 3), dtype=np.float32)),
        const("value_delta", delta),
        const("out_shape", np.array([1, E, 1, 3], dtype=np.int64)),
    ]
    graph = helper.make_graph(nodes, "prefill_table",
                              [helper.make_tensor_value_info("task", TensorProto.INT32, [1]),
                               helper.make_tensor_value_info("language", TensorProto.INT32, [1])],
                              [helper.make_tensor_value_info("key_cache_prefill", TensorProto.FLOAT16, [1, E, 1, 3]),
                               helper.make_tensor_value_info("value_cache_prefill", TensorProto.FLOAT16, [1, E, 1, 3])],
                              initializer=inits)
    return make_model(graph)


def write_folder(folder, english_only=False, prefill=True, **knobs):
    tok = tokenizer_json(english_only)
    ids, _, _ = special_ids(english_only)
    write_mel(folder / "MelSpectrogram.mlmodelc", 80)
    write_bundle(folder / "AudioEncoder.mlmodelc", encoder_model(80),
                 inputs=[("melspectrogram_features", "float16", [1, 80, 1, N_FRAMES])],
                 outputs=[("encoder_output_embeds", "float16", [1, D, 1, W])])
    model, ins, outs = decoder_model(tok, english_only, knobs)
    write_bundle(folder / "TextDecoder.mlmodelc", model, inputs=ins, outputs=outs)
    if prefill and not english_only:
        write_bundle(folder / "TextDecoderContextPrefill.mlmodelc", prefill_model(ids),
                     inputs=[("task", "int32", [1]), ("language", "int32", [1])],
                     outputs=[("key_cache_prefill", "float16", [1, E, 1, 3]),
                              ("value_cache_prefill", "float16", [1, E, 1, 3])])
    write_atomically(folder / "tokenizer.json", json.dumps(tok).encode("utf-8"))
    write_atomically(folder / "tokenizer_config.json",
                     json.dumps({"tokenizer_class": "WhisperTokenizer", "model_max_length": 1024}).encode("utf-8"))


def build(outdir):
    root = outdir / "whisper"
    write_folder(root / "openai_whisper-toy")
    write_folder(root / "toy-noprefill", prefill=False)
    write_folder(root / "toy-noprefill-flatlanguage", prefill=False, flat_language=True)
    write_folder(root / "toy-noalign", no_alignment=True)
    write_folder(root / "toy-lowfirst", low_first=True)
    write_folder(root / "toy-repeat", repeat=True)
    write_folder(root / "toy-german", language="de")
    write_folder(root / "toy-english", english_only=True)
    # Mel oracle: a chirp plus noise through numpy's rfft.
    rng = np.random.default_rng(7)
    t = np.arange(N_SAMPLES) / SR
    signal = (0.2 * np.sin(2 * np.pi * (200 + 150 * t) * t) + 0.01 * rng.standard_normal(N_SAMPLES)).astype(np.float32)
    signal[N_SAMPLES // 2:] *= 0.1
    ref = root / "mel_reference"
    write_atomically(ref / "audio.f32", signal.tobytes())
    for bands in (80, 128):
        write_mel(ref / f"MelSpectrogram{bands}.mlmodelc", bands)
        write_atomically(ref / f"expected{bands}.f32", numpy_log_mel(signal, bands).astype(np.float32).tobytes())
