# Included by kiv_add_layers with ${t} = kiv_term. ICU (character widths) comes
# through kiv_base; nothing else is needed.
