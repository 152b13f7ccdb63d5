# End-to-end cases (not written yet).
print("1..0 # SKIP not written yet")
